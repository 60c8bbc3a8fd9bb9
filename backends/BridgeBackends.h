// The table of bridge back ends: one line each with its name, its factory and a line of help.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <QString>
#include <QVector>
#include <memory>

struct BridgeBackend
{
    const char *name;
    std::unique_ptr<BridgeLibrary> (*create)();
    const char *help;
    // Why the back end cannot serve in this process (its library does not load), in one line; empty
    // when it can. Null for a back end that always can.
    QString (*unavailable)() = nullptr;
};

// In the order a user reads them; the default is the first that is not unavailable.
const QVector<BridgeBackend> &bridgeBackends();

// The back end a name stands for: the name itself, or the default for an empty one. Each back end passed
// over for the default says why in one error line, once per process.
QString resolvedBridgeBackendName(const QString &name);

// The back end of that name (the default for an empty one), or null with a message in *error that names
// the value and lists the table, or that says why the back end named is unavailable.
std::unique_ptr<BridgeLibrary> createBridgeBackend(const QString &name, QString *error);
