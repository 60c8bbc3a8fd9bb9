// How the results of USB calls become the bridge library's status codes.
#pragma once

#include "usb/bridge/BridgeDefs.h"

// A UsbResult code (0 or a byte count is success) as the status a caller of the bridge library can act
// on. A device gone from the bus, and any other transfer failure, is DeviceIoFailed; a timeout is the
// operation's own time-out status; a request the chip refused (stall) is the operation's refusal status.
Bridge::Status bridgeStatusOf(int usbResult, Bridge::Status onTimeout, Bridge::Status onRefusal);

// libusb's name of a UsbResult code, for error lines.
const char *usbResultName(int usbResult);
