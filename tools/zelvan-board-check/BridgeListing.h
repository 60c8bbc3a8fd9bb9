// The bridges the bridge library sees, with what a bug report needs of each.
#pragma once

#include "usb/bridge/BridgeDiagnostics.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QList>
#include <QString>

struct ListedBridge
{
    QString vendorId;
    QString productId;
    QString serialNumber;
    QString description;
    QString place;
    // Whether this user may open it: judged without opening where the back end can (an open would take the
    // bridge from a program using it), else by opening and closing it.
    QString permission;
};

// In device number order; empty when the library lists none.
QList<ListedBridge> listBridges(BridgeLibrary &library, BridgeDiagnostics *diagnostics);
QString describe(const ListedBridge &bridge);
