// The bridge library of this process: the back end that ZELVAN_BRIDGE names, chosen once at first use.
#pragma once

#include "usb/bridge/BridgeDiagnostics.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QString>

// ZELVAN_BRIDGE unset or empty selects the `usb` back end (real boards); any name of the back-end table
// selects that one. Any other value is refused: an error line names the value and the table, and the
// process gets a bridge that lists no device (every call answers SI_DEVICE_NOT_FOUND or
// SI_INVALID_HANDLE), so nothing is ever sent to a board the user did not mean. The object lives until
// the end of the process and serialises calls per handle.
BridgeLibrary &processBridge();
// The chosen back end's diagnostics, or null when it has none.
BridgeDiagnostics *processBridgeDiagnostics();

// The back end's name as the environment gives it: ZELVAN_BRIDGE, or the default when that is unset or
// empty. A name the table does not know is returned as it stands (processBridge refuses it).
QString processBridgeName();

// Empty when ZELVAN_BRIDGE names a back end of the table (or is unset or empty); otherwise one short line
// that names the value and lists the back ends, for the command-line tools, which refuse to run on it.
QString processBridgeRefusal();
