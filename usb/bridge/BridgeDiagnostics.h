// What a back end can tell about its devices beyond the library's operations, for a bug report: the
// board check asks it. A back end that cannot tell more does not implement it.
#pragma once

#include <QString>
#include <QtGlobal>

class BridgeDiagnostics
{
public:
    enum class Access
    {
        Granted,
        Denied,  // this user may not open it
        Unknown, // the system does not tell without an open
    };
    enum class Refusal
    {
        None,       // no open of the device was refused
        Permission, // this user may not open it
        Busy,       // another program holds it
        Other,
    };

    virtual ~BridgeDiagnostics() = default;

    // Whether this user may open device deviceNum of the last count, judged without opening it: an open
    // would take the device from the program that uses it.
    virtual Access openAccess(quint32 deviceNum) = 0;
    // Why the last open of device deviceNum failed.
    virtual Refusal openRefusal(quint32 deviceNum) = 0;
    // The bridge chip of device deviceNum, known once it has been opened ("CP2102N (QFN28)"), else empty.
    virtual QString chipName(quint32 deviceNum) = 0;
};
