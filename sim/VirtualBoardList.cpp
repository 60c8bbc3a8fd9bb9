// Parsing of the virtual board list.
#include "sim/VirtualBoardList.h"

#include "usb/bridge/BridgeDefs.h"

#include <algorithm>

QList<VirtualBoardSpec> parseVirtualBoards(const QString &text, QStringList *errors)
{
    QList<VirtualBoardSpec> boards;
    // Blank text names no board and adds no error; a text of only commas is not blank and gives
    // one error for each empty entry.
    if (text.trimmed().isEmpty())
        return boards;
    const QStringList entries = text.split(QLatin1Char(','));
    // Runs parallel to boards, so a repeat can name the earlier entry by its position in the text
    // rather than in the list.
    QList<int> entryNumbers; // of the boards kept, counted from 1
    for (int i = 0; i < entries.size(); ++i) {
        const QString entry = entries.at(i).trimmed();
        const int equals = entry.indexOf(QLatin1Char('='));
        VirtualBoardSpec board;
        // Split at the first '=': "ZV1=Board=A" gives serial "ZV1" and description "Board=A",
        // while "ZV1=" gives an empty description, not the default.
        board.serialNumber = (equals < 0 ? entry : entry.left(equals)).trimmed();
        board.description =
            equals < 0 ? QString::fromLatin1(DefaultVirtualDescription) : entry.mid(equals + 1).trimmed();
        if (board.serialNumber.isEmpty()) {
            errors->append(QStringLiteral("entry %1 (\"%2\") has no serial number").arg(i + 1).arg(entry));
            continue;
        }
        // Measured in UTF-8 bytes, with one byte of the product string left for its terminating
        // zero; a text of exactly ProductStringSize bytes is already too long.
        if (board.serialNumber.toUtf8().size() >= Bridge::ProductStringSize ||
            board.description.toUtf8().size() >= Bridge::ProductStringSize) {
            errors->append(QStringLiteral("entry %1 is longer than %2 bytes")
                               .arg(i + 1)
                               .arg(Bridge::ProductStringSize - 1));
            continue;
        }
        // The bridge knows a board by its serial number, so a second board of a number would hide the first.
        const auto earlier =
            std::find_if(boards.cbegin(), boards.cend(), [&board](const VirtualBoardSpec &b) {
                return b.serialNumber == board.serialNumber;
            });
        if (earlier != boards.cend()) {
            errors->append(QStringLiteral("entry %1 repeats the serial number \"%2\" of entry %3")
                               .arg(i + 1)
                               .arg(board.serialNumber)
                               .arg(entryNumbers.at(int(earlier - boards.cbegin()))));
            continue;
        }
        // Only entries that pass every check are kept, in the order of the text.
        boards.append(board);
        entryNumbers.append(i + 1);
    }
    return boards;
}
