/*
 * Builds the virtual back end: a real-time simulated bridge with the boards the environment names.
 */
#include "backends/VirtualBackends.h"

#include "backends/EnvironmentBoards.h"
#include "sim/VirtualBridge.h"

std::unique_ptr<BridgeLibrary> createVirtualBackend()
{
    auto bridge = std::make_unique<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*bridge);
    return bridge;
}
