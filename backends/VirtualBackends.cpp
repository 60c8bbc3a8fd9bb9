#include "backends/VirtualBackends.h"

#include "backends/EnvironmentBoards.h"
#include "sim/VirtualBridge.h"

std::shared_ptr<VirtualBridge> environmentBoards()
{
    auto bridge = std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*bridge);
    return bridge;
}

std::unique_ptr<BridgeLibrary> createVirtualBackend()
{
    auto bridge = std::make_unique<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*bridge);
    return bridge;
}
