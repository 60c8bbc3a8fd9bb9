// Loading the vendor's USBXpress library at run time: from the program's folder first, then from the
// system's search path, with the eleven operations resolved or one line that says why not.
#pragma once

#include "siusbxp/SiUsbXpApi.h"

#include <QString>
#include <memory>

struct SiUsbXpLibrary
{
    // Keeps the library loaded while a bridge uses its functions; null when it did not load.
    std::shared_ptr<void> module;
    SiUsbXp::Functions functions;
    // Where the loaded library stands.
    QString path;
    // Empty when the library loaded with all eleven operations; otherwise one line for the user that says
    // what went wrong, where the program looked, and that the vendor's driver package provides it.
    QString failure;
};

// Looks for SiUSBXp.dll in programFolder, then on the system's search path. A file beside the program
// that does not load (another bitness, no library at all) is reported as it is, not passed over for one
// elsewhere.
SiUsbXpLibrary loadSiUsbXp(const QString &programFolder);

// The folder of this process's executable, in Windows' notation.
QString siUsbXpProgramFolder();
