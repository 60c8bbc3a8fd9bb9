// What an open's error code (GetLastError()) means to the tools.
#pragma once

#include "usb/bridge/BridgeDefs.h"

#include <QString>

// Busy for a port another program holds (ERROR_ACCESS_DENIED, as Windows answers an open of a COM port
// already open), Gone for one that is not there, BusError otherwise.
Bridge::OpenFailure comOpenFailureOf(int error);

// The error line of a failed open: the busy port's words, or "COM5 cannot be opened (CALL: TEXT)".
QString comOpenFailureMessage(const QString &name, int error, const QString &call);
