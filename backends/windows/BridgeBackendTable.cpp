// The back ends on Windows. Real boards are reached through the vendor's USBXpress library, the default
// where it loads, or through COM ports; the simulated boards are never the default, which a user could
// take for theirs.
#include "backends/BridgeBackends.h"
#include "backends/VirtualBackends.h"
#include "com/ComBackend.h"
#include "siusbxp/SiUsbXpBackend.h"

const QVector<BridgeBackend> &bridgeBackends()
{
    static const QVector<BridgeBackend> table{
        {"siusbxp", createSiUsbXpBackend, SiUsbXpBackendHelp, siUsbXpUnavailable},
        {"com", createComBackend, ComBackendHelp},
        {"virtual", createVirtualBackend, VirtualBackendHelp},
    };
    return table;
}
