// Missing and busy boards are told apart: a busy one is listed, yet refused by the bridge.
#include "tools/zelvan-cli/OpenBoard.h"

#include "tools/zelvan-cli/BoardChoice.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "usb/bridge/ReadmePath.h"

#include <QTextStream>

// Only Permission gets its own text. Any other reason gets the bus-error text, so a caller passes
// Permission or BusError only.
QString openRefusal(BoardConnection::Opened reason, const QString &serialNumber)
{
    if (reason == BoardConnection::Opened::Permission)
        return QStringLiteral(
                   "no permission to open the board %1: install the udev rule 60-zelvan-loader.rules "
                   "(see " ZELVAN_README_PATH ") and plug the board in again")
            .arg(serialNumber);
    return QStringLiteral("the board %1 failed on the USB bus while it was opened (bus error); plug it in "
                          "again")
        .arg(serialNumber);
}

QString holderNamed(const BoardConnection &connection)
{
    const QString holder = connection.holder();
    // An empty holder gives an empty string, so the message simply ends after "holds it open".
    return holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder);
}

int openChosenBoard(BoardConnection &connection, const QStringList &named)
{
    // Called without the all flag. On success the first of the chosen serial numbers is the one
    // opened.
    const BoardChoice choice = chooseBoards(connection.boards(), named, false);
    QTextStream err(stderr);
    // A failed choice keeps the exit code and message that chooseBoards gave it.
    if (choice.exitCode != CliExit::Success) {
        err << "zelvan-cli: " << choice.error << '\n';
        return choice.exitCode;
    }
    const QString serialNumber = choice.serialNumbers.first();
    // Each refusal has its own exit code: Busy gives BoardBusy, Permission gives NoPermission,
    // BusError gives NoSuchBoard.
    switch (connection.open(serialNumber)) {
    case BoardConnection::Opened::Yes:
        return CliExit::Success;
    case BoardConnection::Opened::Busy:
        err << "zelvan-cli: the board " << serialNumber << " is busy: another program holds it open"
            << holderNamed(connection) << '\n';
        return CliExit::BoardBusy;
    case BoardConnection::Opened::Permission:
        err << "zelvan-cli: " << openRefusal(BoardConnection::Opened::Permission, serialNumber) << '\n';
        return CliExit::NoPermission;
    case BoardConnection::Opened::BusError:
        err << "zelvan-cli: " << openRefusal(BoardConnection::Opened::BusError, serialNumber) << '\n';
        return CliExit::NoSuchBoard;
    // Missing leaves the switch for the "went away" message below. That message is also what any
    // value the switch does not name reaches.
    case BoardConnection::Opened::Missing:
        break;
    }
    err << "zelvan-cli: the board " << serialNumber << " went away\n";
    return CliExit::NoSuchBoard;
}
