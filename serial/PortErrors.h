// What the system's error codes from calls on a serial port mean for the bridge library, one source per
// system: errno on Linux, GetLastError() on Windows.
#pragma once

#include "usb/bridge/BridgeDefs.h"

#include <QString>

// Whether an error means that the port has left the system (unplugged, hung up).
bool portGone(int error);

// DeviceIoFailed for a port that is gone, SystemErrorCode when memory ran out, otherwise `otherwise`.
Bridge::Status portStatusOf(int error, Bridge::Status otherwise);

// The system's words for an error ("Input/output error", "Access is denied.").
QString portErrorText(int error);

// The call that drives one modem signal, as the error lines name it: "TIOCMBIS DTR" on Linux,
// "EscapeCommFunction SETDTR" on Windows.
QString modemLineCall(bool raise, int signal);
