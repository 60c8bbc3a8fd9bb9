// The `com` back end as the process's table creates it, set up from the environment.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <memory>

// The bridges of ZELVAN_USB_IDS (besides the CP210x's stock IDs) and the ports ZELVAN_COM_PORTS names
// ("COM5,COM6"), their lines mapped by ZELVAN_COM_LINES (or, where that is unset, ZELVAN_TTY_LINES, so
// that one setting serves both systems). Mistakes in the variables are told on standard error.
std::unique_ptr<BridgeLibrary> createComBackend();

constexpr char ComBackendHelp[] = "boards on COM ports: the bridges' ports SetupAPI lists and the ports "
                                  "ZELVAN_COM_PORTS names";
