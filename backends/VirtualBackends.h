// The simulated boards as a back end, on every system.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <memory>

constexpr char VirtualBackendHelp[] = "simulated boards named by ZELVAN_VIRTUAL_BOARDS";

// A virtual bridge on the wire's time with the boards that the environment names.
std::unique_ptr<BridgeLibrary> createVirtualBackend();
