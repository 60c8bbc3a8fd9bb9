// How the `tty` back end reports what the system calls on a port answer.
#pragma once

#include "usb/bridge/BridgeDefs.h"

// Whether an errno means that the port has left the system (unplugged, hung up).
bool ttyPortGone(int error);

// Why an open that failed with this errno failed, for the tools' messages and exit codes.
Bridge::OpenFailure ttyOpenFailureOf(int error);

// DeviceIoFailed for a port that is gone, SystemErrorCode when memory ran out, otherwise `otherwise`.
Bridge::Status ttyStatusOf(int error, Bridge::Status otherwise);
