// The choice among the back ends of this system's table.
#include "backends/BridgeBackends.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QStringList>

namespace {

// A back end with no unavailable function counts as always available and gives an empty reason.
QString unavailability(const BridgeBackend &backend)
{
    return backend.unavailable ? backend.unavailable() : QString();
}

// The user hears why a back end was passed over once, however often the default is asked for.
void tellPassedOver(const BridgeBackend &backend, const QString &reason, const char *chosen)
{
    // The lock and the set are shared by every call in the process, so threads resolving the
    // default at the same time still print each name at most once.
    static QMutex lock;
    static QSet<QString> told;
    QMutexLocker locker(&lock);
    if (told.contains(QLatin1String(backend.name)))
        return;
    told.insert(QLatin1String(backend.name));
    qCritical("%s; the \"%s\" back end is used instead", qUtf8Printable(reason), chosen);
}

} // namespace

QString resolvedBridgeBackendName(const QString &name)
{
    if (!name.isEmpty())
        return name;
    const QVector<BridgeBackend> &table = bridgeBackends();
    QList<QPair<const BridgeBackend *, QString>> passedOver;
    // Reasons are gathered in table order but printed only once a later entry is chosen: with the
    // first entry unavailable and the second available, the first's reason is printed, naming the
    // second.
    for (const BridgeBackend &backend : table) {
        const QString reason = unavailability(backend);
        if (reason.isEmpty()) {
            for (const auto &[skipped, why] : qAsConst(passedOver))
                tellPassedOver(*skipped, why, backend.name);
            return QLatin1String(backend.name);
        }
        passedOver.append({&backend, reason});
    }
    // Every table ends in a back end that is always there.
    return QLatin1String(table.constFirst().name);
}

std::unique_ptr<BridgeLibrary> createBridgeBackend(const QString &name, QString *error)
{
    const QString chosen = resolvedBridgeBackendName(name);
    QStringList known;
    for (const BridgeBackend &backend : bridgeBackends()) {
        // The resolved name is compared, not the given one, so an empty name matches the default
        // entry.
        if (chosen == QLatin1String(backend.name)) {
            *error = unavailability(backend);
            // A named but unavailable back end gives null with its reason; *error is written on
            // every path, so error must not be null.
            return error->isEmpty() ? backend.create() : nullptr;
        }
        // Only entries before a match are listed, but the list is used only when nothing matched,
        // so then it holds the whole table.
        known.append(
            QStringLiteral("\"%1\" (%2)").arg(QLatin1String(backend.name), QLatin1String(backend.help)));
    }
    *error =
        QStringLiteral("ZELVAN_BRIDGE=\"%1\" names no bridge back end; known: %2; no boards will be listed")
            .arg(name, known.join(QStringLiteral(", ")));
    // Reached only for a non-empty name, since an empty one always resolves to a table entry.
    return nullptr;
}
