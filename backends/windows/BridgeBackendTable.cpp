// The back ends on Windows. Real boards are reached through the vendor's USBXpress library, the default
// where it loads, or a COM port, a back end still to come; until then the default without the library
// lists no board rather than a simulated one, which a user could take for theirs.
#include "backends/AbsentBridge.h"
#include "backends/BridgeBackends.h"
#include "backends/VirtualBackends.h"
#include "siusbxp/SiUsbXpBackend.h"

namespace {

std::unique_ptr<BridgeLibrary> createNone()
{
    return std::make_unique<AbsentBridge>();
}

} // namespace

const QVector<BridgeBackend> &bridgeBackends()
{
    static const QVector<BridgeBackend> table{
        {"siusbxp", createSiUsbXpBackend, SiUsbXpBackendHelp, siUsbXpUnavailable},
        {"none", createNone,
         "no boards: this Windows build does not reach real boards yet (the vendor's USBXpress library and "
         "COM "
         "ports are to come); ZELVAN_BRIDGE=virtual shows simulated ones"},
        {"virtual", createVirtualBackend, VirtualBackendHelp},
    };
    return table;
}
