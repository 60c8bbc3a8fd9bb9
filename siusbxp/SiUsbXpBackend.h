// The `siusbxp` back end as the back-end table makes it: over the process's one load of SiUSBXp.dll.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <QString>
#include <memory>

constexpr char SiUsbXpBackendHelp[] =
    "boards through the vendor's USBXpress library SiUSBXp.dll, beside the program or on the system's "
    "search path; the default where it loads";

// Empty when this process's SiUSBXp.dll loaded with its eleven operations; otherwise the one line that
// says why not. The library is looked for once, at the first question.
QString siUsbXpUnavailable();

// A bridge over the loaded library; null when it did not load (siUsbXpUnavailable() says why).
std::unique_ptr<BridgeLibrary> createSiUsbXpBackend();
