// The choice among the back ends of this system's table.
#include "backends/BridgeBackends.h"

#include <QStringList>

QString resolvedBridgeBackendName(const QString &name)
{
    return name.isEmpty() ? QLatin1String(bridgeBackends().constFirst().name) : name;
}

std::unique_ptr<BridgeLibrary> createBridgeBackend(const QString &name, QString *error)
{
    const QString chosen = resolvedBridgeBackendName(name);
    QStringList known;
    for (const BridgeBackend &backend : bridgeBackends()) {
        if (chosen == QLatin1String(backend.name))
            return backend.create();
        known.append(
            QStringLiteral("\"%1\" (%2)").arg(QLatin1String(backend.name), QLatin1String(backend.help)));
    }
    *error =
        QStringLiteral("ZELVAN_BRIDGE=\"%1\" names no bridge back end; known: %2; no boards will be listed")
            .arg(name, known.join(QStringLiteral(", ")));
    return nullptr;
}
