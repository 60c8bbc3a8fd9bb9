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
};

// In the order a user reads them; the first is the default.
const QVector<BridgeBackend> &bridgeBackends();

// The back end a name stands for: the name itself, or the default for an empty one.
QString resolvedBridgeBackendName(const QString &name);

// The back end of that name (the default for an empty one), or null with a message in *error that names
// the value and lists the table.
std::unique_ptr<BridgeLibrary> createBridgeBackend(const QString &name, QString *error);
