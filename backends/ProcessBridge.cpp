// The process's back end, chosen once from the environment and serialised per handle.
#include "backends/ProcessBridge.h"

#include "backends/AbsentBridge.h"
#include "backends/BridgeBackends.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QStringList>

namespace {

constexpr char BackendVariable[] = "ZELVAN_BRIDGE";

// The function-local static makes the choice once, at first call; a refused or unavailable back
// end logs its error and is replaced by AbsentBridge, so the reference is never to null.
BridgeLibrary &chosenBackend()
{
    static const std::unique_ptr<BridgeLibrary> backend = [] {
        QString error;
        std::unique_ptr<BridgeLibrary> chosen = createBridgeBackend(processBridgeName(), &error);
        if (!chosen) {
            qCritical("%s", qUtf8Printable(error));
            chosen = std::make_unique<AbsentBridge>();
        }
        return chosen;
    }();
    return *backend;
}

} // namespace

// Reads the environment at every call, while chosenBackend keeps what it saw at its first call.
QString processBridgeName()
{
    return resolvedBridgeBackendName(qEnvironmentVariable(BackendVariable));
}

// An unset or empty variable resolves to a table name and so is never refused.
QString processBridgeRefusal()
{
    const QString name = processBridgeName();
    QStringList known;
    for (const BridgeBackend &backend : bridgeBackends()) {
        if (name == QLatin1String(backend.name))
            return QString();
        known.append(QLatin1String(backend.name));
    }
    return QStringLiteral("%1=\"%2\" names no bridge back end; known: %3")
        .arg(QLatin1String(BackendVariable), name, known.join(QStringLiteral(", ")));
}

BridgeLibrary &processBridge()
{
    // Built once, around the same cached back end.
    static SerialisedBridge bridge(chosenBackend());
    return bridge;
}

BridgeDiagnostics *processBridgeDiagnostics()
{
    // Asked of the raw back end, not the serialising wrapper.
    return dynamic_cast<BridgeDiagnostics *>(&chosenBackend());
}
