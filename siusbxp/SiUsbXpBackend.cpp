#include "siusbxp/SiUsbXpBackend.h"

#include "siusbxp/SiUsbXpBridge.h"
#include "siusbxp/SiUsbXpLibrary.h"

namespace {

// Loaded once and kept for the whole process: the choice of the default asks before the bridge is made.
const SiUsbXpLibrary &processLibrary()
{
    static const SiUsbXpLibrary library = loadSiUsbXp(siUsbXpProgramFolder());
    return library;
}

} // namespace

QString siUsbXpUnavailable()
{
    return processLibrary().failure;
}

std::unique_ptr<BridgeLibrary> createSiUsbXpBackend()
{
    const SiUsbXpLibrary &library = processLibrary();
    if (!library.module)
        return nullptr;
    return std::make_unique<SiUsbXpBridge>(library.functions, library.module);
}
