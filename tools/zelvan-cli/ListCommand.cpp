// zelvan-cli list: the boards as the device worker lists them.
#include "backends/ProcessBridge.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/BridgeStatusName.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

// Reads the board list through a BoardConnection. NoSuchBoard comes back only when the list is
// empty and the worker's listing status is neither Success nor DeviceNotFound; otherwise the
// result is Success, even with no board.
int runList(const CliCommand &command, BridgeLibrary &library)
{
    BoardConnection connection(library);
    const QList<DeviceInfo> boards = connection.boards();
    const Bridge::Status status = connection.worker().listStatus();
    // An empty list with DeviceNotFound counts as no board plugged in, not as a failure. A
    // non-empty list is printed whatever the status says.
    if (boards.isEmpty() && status != Bridge::Success && status != Bridge::DeviceNotFound) {
        QTextStream(stderr) << "zelvan-cli: the boards cannot be listed: the bridge back end \""
                            << processBridgeName() << "\" cannot read the bus (" << bridgeStatusName(status)
                            << ")\n";
        return CliExit::NoSuchBoard;
    }
    QTextStream out(stdout);
    // With --json, an empty list still gives an empty array on standard output, and nothing goes
    // to standard error.
    if (command.json) {
        QJsonArray list;
        for (const DeviceInfo &board : boards)
            list.append(QJsonObject{{QStringLiteral("device"), board.DeviceIndex},
                                    {QStringLiteral("serial"), board.SerialNumber},
                                    {QStringLiteral("description"), board.Description}});
        out << QJsonDocument(list).toJson(QJsonDocument::Indented);
        return CliExit::Success;
    }
    // The note goes to standard error, so a script reading standard output sees nothing, and the
    // exit code stays Success.
    if (boards.isEmpty()) {
        QTextStream(stderr) << "zelvan-cli: no board is plugged in\n";
        return CliExit::Success;
    }
    // One tab-separated row per board: device index, serial number, description.
    for (const DeviceInfo &board : boards)
        out << board.DeviceIndex << '\t' << board.SerialNumber << '\t' << board.Description << '\n';
    return CliExit::Success;
}
