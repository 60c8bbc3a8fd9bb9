// The bridges the bridge library sees, with what a bug report needs of each.
#pragma once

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
    // Whether this process may open it (it is opened and closed again to find out).
    bool openable = false;
};

// In device number order; empty when the library lists none.
QList<ListedBridge> listBridges(BridgeLibrary &library);
QString describe(const ListedBridge &bridge);
