// zelvan-cli reset: the window's Reset button for the chosen board.
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/OpenBoard.h"
#include "usb/BootLinesAdvice.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QTextStream>

// Opens the single board chosen from command.boards and asks the worker to reset it; a failed open
// returns its own exit code unchanged, so nothing is reset then.
int runReset(const CliCommand &command, BridgeLibrary &library)
{
    BoardConnection connection(library);
    const int opened = openChosenBoard(connection, command.boards);
    if (opened != CliExit::Success)
        return opened;
    // A failed reset exits WriteFailed, and bootLinesRefusal turns the bridge's boot-line failure
    // into words on stderr.
    if (!connection.worker().ResetZelvan()) {
        QTextStream(stderr) << "zelvan-cli: " << connection.serialNumber() << ": the reset failed: "
                            << bootLinesRefusal(connection.worker().bootLinesFailure()) << '\n';
        return CliExit::WriteFailed;
    }
    QTextStream(stdout) << "zelvan-cli: reset " << connection.serialNumber() << '\n';
    return CliExit::Success;
}
