// One board through a device worker of its own: the worker's board list, and the board opened by its
// serial number, with the reason when it cannot be opened.
#pragma once

#include "usb/DeviceInfo.h"

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class BridgeLibrary;
class KZ_SI_USBXpressDev;

class BoardConnection : public QObject
{
    Q_OBJECT

public:
    enum class Opened
    {
        Yes,
        Missing,    // not plugged in (not in the worker's list)
        Busy,       // listed, but the bridge refuses to open it: another program holds it
        Permission, // listed, but this user may not open it
        BusError,   // the bus failed while it was opened
    };

    // The worker's thread starts at once and lists the boards on its first pass.
    explicit BoardConnection(BridgeLibrary &library, QObject *parent = nullptr);
    // Closes the board and ends the worker's thread.
    ~BoardConnection() override;

    // The boards after the worker's first whole refresh (handles events while it waits).
    QList<DeviceInfo> boards();
    Opened open(const QString &serialNumber);
    // After Opened::Busy: the program that holds the board, where the back end could tell
    // ("open in process 4321 (screen)"); else empty.
    QString holder() const;
    QString serialNumber() const { return m_SerialNumber; }
    KZ_SI_USBXpressDev &worker() { return *m_Worker; }

private:
    bool listed(const QString &serialNumber);

    std::unique_ptr<KZ_SI_USBXpressDev> m_Worker;
    bool m_Refreshed = false;
    QString m_SerialNumber;
};
