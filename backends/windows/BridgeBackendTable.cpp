// The back ends on Windows: the simulated boards. Real boards are reached through the vendor's library or
// a COM port, back ends of their own still to come.
#include "backends/BridgeBackends.h"
#include "backends/VirtualBackends.h"

const QVector<BridgeBackend> &bridgeBackends()
{
    static const QVector<BridgeBackend> table{
        {"virtual", createVirtualBackend, VirtualBackendHelp},
    };
    return table;
}
