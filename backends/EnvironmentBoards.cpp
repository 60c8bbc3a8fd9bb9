// Plugging the boards ZELVAN_VIRTUAL_BOARDS names, with the time, setup and flash folder the other
// variables give them.
#include "backends/EnvironmentBoards.h"

#include "sim/DemoFirmware.h"
#include "sim/VirtualBoardList.h"
#include "sim/VirtualBoardSetup.h"
#include "sim/VirtualBridge.h"
#include "sim/VirtualProtectionFile.h"

#include <QFileInfo>

namespace {

// The same names are read here and quoted in every error line.
constexpr char BoardsVariable[] = "ZELVAN_VIRTUAL_BOARDS";
constexpr char TimeVariable[] = "ZELVAN_VIRTUAL_TIME";
constexpr char SetupVariable[] = "ZELVAN_VIRTUAL_SETUP";
constexpr char FlashFolderVariable[] = "ZELVAN_VIRTUAL_FLASH_DIR";

} // namespace

void plugEnvironmentBoards(VirtualBridge &bridge)
{
    // Starts at real time, which the error line promises when the value is not understood.
    VirtualBridge::TimeMode timeMode = VirtualBridge::TimeMode::RealTime;
    if (!parseVirtualTimeMode(qEnvironmentVariable(TimeVariable), &timeMode))
        qCritical("%s=\"%s\" is neither \"real\" nor \"instant\"; the boards run in real time", TimeVariable,
                  qUtf8Printable(qEnvironmentVariable(TimeVariable)));
    bridge.setTimeMode(timeMode);
    QList<VirtualBoardSpec> boards;
    // Only an unset variable gives the default board; a set one, even empty, is left to the
    // parser, and each entry it rejects costs one error line and that board.
    if (qEnvironmentVariableIsSet(BoardsVariable)) {
        QStringList errors;
        boards = parseVirtualBoards(qEnvironmentVariable(BoardsVariable), &errors);
        for (const QString &error : errors)
            qCritical("%s: %s; that board is not plugged in", BoardsVariable, qUtf8Printable(error));
    } else {
        boards.append(VirtualBoardSpec{QString::fromLatin1(DefaultVirtualSerialNumber),
                                       QString::fromLatin1(DefaultVirtualDescription)});
    }
    // Added unplugged: the setup plugs them in once it is in place.
    const QString flashFolder = qEnvironmentVariable(FlashFolderVariable);
    // Otherwise the boards' flash would be lost unnoticed when the program ends.
    if (!flashFolder.isEmpty()) {
        // This check only warns; the folder is still handed to the boards and the bridge below.
        const QFileInfo folder(flashFolder);
        if (!folder.isDir() || !folder.isWritable())
            qCritical("%s=\"%s\" is no folder this user can write; the boards' flash is not kept",
                      FlashFolderVariable, qUtf8Printable(flashFolder));
    }
    QStringList protectionErrors;
    // Each board gets the stored flash for its serial number in the folder, with the demo image
    // passed along, and its protection is set on the board addBoard returns.
    for (const VirtualBoardSpec &board : boards) {
        bridge
            .addBoard(board.serialNumber, board.description,
                      storedVirtualFlash(flashFolder, board.serialNumber, demoFirmwareImage()), false)
            .setProtection(storedVirtualProtection(flashFolder, board.serialNumber, &protectionErrors));
    }
    // Protection errors are gathered over all boards and printed after the loop.
    for (const QString &error : qAsConst(protectionErrors))
        qCritical("%s: %s; left out", FlashFolderVariable, qUtf8Printable(error));
    // The flash folder and then the setup come after every board is added; parse and apply errors
    // of the setup share one list.
    bridge.setFlashFolder(flashFolder);
    QStringList errors;
    applyVirtualBoardSetup(bridge, parseVirtualBoardSetup(qEnvironmentVariable(SetupVariable), &errors),
                           &errors);
    for (const QString &error : errors)
        qCritical("%s: %s; left out", SetupVariable, qUtf8Printable(error));
}
