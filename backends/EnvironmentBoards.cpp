// Plugging the boards ZELVAN_VIRTUAL_BOARDS names.
#include "backends/EnvironmentBoards.h"

#include "sim/VirtualBoardList.h"
#include "sim/VirtualBridge.h"

namespace {

constexpr char BoardsVariable[] = "ZELVAN_VIRTUAL_BOARDS";

} // namespace

void plugEnvironmentBoards(VirtualBridge &bridge)
{
    QList<VirtualBoardSpec> boards;
    if (qEnvironmentVariableIsSet(BoardsVariable)) {
        QStringList errors;
        boards = parseVirtualBoards(qEnvironmentVariable(BoardsVariable), &errors);
        for (const QString &error : errors)
            qCritical("%s: %s; that board is not plugged in", BoardsVariable, qUtf8Printable(error));
    } else {
        boards.append(VirtualBoardSpec{QString::fromLatin1(DefaultVirtualSerialNumber),
                                       QString::fromLatin1(DefaultVirtualDescription)});
    }
    for (const VirtualBoardSpec &board : boards)
        bridge.addBoard(board.serialNumber, board.description);
}
