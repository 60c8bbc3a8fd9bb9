// A board left out or misspelt is refused before any board is touched.
#include "tools/zelvan-cli/BoardChoice.h"

#include "tools/zelvan-cli/ExitCode.h"

namespace {

// Gives the serial and description of each board for an error message, for example "plugged in: A1
// (x), B2 (y)".
QString whatIsPlugged(const QList<DeviceInfo> &plugged)
{
    if (plugged.isEmpty())
        return QStringLiteral("no board is plugged in");
    QStringList names;
    for (const DeviceInfo &board : plugged)
        names.append(QStringLiteral("%1 (%2)").arg(board.SerialNumber, board.Description));
    return QStringLiteral("plugged in: %1").arg(names.join(QStringLiteral(", ")));
}

BoardChoice refused(const QString &error)
{
    BoardChoice choice;
    choice.exitCode = CliExit::NoSuchBoard;
    choice.error = error;
    return choice;
}

} // namespace

BoardChoice chooseBoards(const QList<DeviceInfo> &plugged, const QStringList &named, bool all)
{
    QStringList serialNumbers;
    for (const DeviceInfo &board : plugged)
        serialNumbers.append(board.SerialNumber);
    BoardChoice choice;
    // Names win over --all. They are checked in the order given, the first unplugged one refuses
    // the whole choice, and the chosen list is the names as given, duplicates included.
    if (!named.isEmpty()) {
        for (const QString &serialNumber : named) {
            if (!serialNumbers.contains(serialNumber))
                return refused(QStringLiteral("no board %1; %2").arg(serialNumber, whatIsPlugged(plugged)));
        }
        choice.serialNumbers = named;
        return choice;
    }
    // Without names, an empty bus is refused even with --all.
    if (plugged.isEmpty())
        return refused(whatIsPlugged(plugged));
    // One board is taken with or without --all; several need --all.
    if (!all && plugged.size() > 1)
        return refused(QStringLiteral("%1 boards are plugged in, choose with --board SERIAL; %2")
                           .arg(plugged.size())
                           .arg(whatIsPlugged(plugged)));
    choice.serialNumbers = serialNumbers;
    return choice;
}
