// Listing the bridges.
#include "tools/zelvan-board-check/BridgeListing.h"
#include "usb/bridge/ReadmePath.h"

namespace {

// The buffer starts zeroed. A failed query gives "?", so the listing still shows the other fields.
QString productString(BridgeLibrary &library, quint32 number, quint32 option)
{
    char text[Bridge::ProductStringSize] = {};
    if (library.getProductString(number, text, option) != Bridge::Success)
        return QStringLiteral("?");
    return QString::fromLatin1(text);
}

// Unknown, and any value the switch does not name, prints "unknown".
QString permissionText(BridgeDiagnostics::Access access)
{
    switch (access) {
    case BridgeDiagnostics::Access::Granted:
        return QStringLiteral("ok");
    case BridgeDiagnostics::Access::Denied:
        return QStringLiteral("none (install the udev rule 60-zelvan-loader.rules, see " ZELVAN_README_PATH
                              ")");
    case BridgeDiagnostics::Access::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// Without diagnostics, access is tested by opening the bridge. A successful handle is closed at
// once so the bridge stays free.
QString permissionByOpening(BridgeLibrary &library, quint32 number)
{
    Bridge::Handle handle = Bridge::NoHandle;
    if (library.open(number, &handle) != Bridge::Success)
        return QStringLiteral("cannot open (see the error line above)");
    library.close(handle);
    return QStringLiteral("ok");
}

} // namespace

// If the count cannot be read, the result is an empty list, the same as for no bridges. A bridge
// whose strings fail is still listed, with "?" in those fields.
QList<ListedBridge> listBridges(BridgeLibrary &library, BridgeDiagnostics *diagnostics)
{
    QList<ListedBridge> bridges;
    quint32 count = 0;
    if (library.getNumDevices(&count) != Bridge::Success)
        return bridges;
    for (quint32 number = 0; number < count; ++number) {
        ListedBridge bridge;
        bridge.vendorId = productString(library, number, Bridge::ProductVid);
        bridge.productId = productString(library, number, Bridge::ProductPid);
        bridge.serialNumber = productString(library, number, Bridge::ProductSerialNumber);
        bridge.description = productString(library, number, Bridge::ProductDescription);
        bridge.place = productString(library, number, Bridge::ProductLinkName);
        bridge.permission = diagnostics ? permissionText(diagnostics->openAccess(number))
                                        : permissionByOpening(library, number);
        bridges.append(bridge);
    }
    return bridges;
}

// Fields are separated by two spaces. Serial and description are quoted so that empty values or
// values with spaces stay visible.
QString describe(const ListedBridge &bridge)
{
    return QStringLiteral("%1:%2  serial \"%3\"  \"%4\"  at %5  permission: %6")
        .arg(bridge.vendorId, bridge.productId, bridge.serialNumber, bridge.description, bridge.place,
             bridge.permission);
}
