// How the `tty` back end reports why an open failed; what other errno values mean stands in
// serial/PortErrors.h.
#pragma once

#include "usb/bridge/BridgeDefs.h"

// Why an open that failed with this errno failed, for the tools' messages and exit codes.
Bridge::OpenFailure ttyOpenFailureOf(int error);
