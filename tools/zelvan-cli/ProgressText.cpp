// The terminal's width from the kernel; times in the forms the progress rows and summaries use.
#include "tools/zelvan-cli/ProgressText.h"
#include "platform/Terminal.h"

namespace ProgressText {

namespace {
constexpr int DefaultColumns = 80;
// "  ~mm:ss left" and "  bootloader, erase", the longest phase word of a row.
constexpr int LeftColumns = 13;
constexpr int PhaseColumns = 19;
} // namespace

int barWidth(int headColumns, int countsColumns)
{
    // The last column stays free: a row that fills it wraps on some terminals, and every redraw scrolls.
    const int room = terminalColumns() - 1;
    return qBound(MinBarWidth, room - headColumns - countsColumns - LeftColumns - PhaseColumns, BarWidth);
}

QString timeLeft(qint64 elapsedMs, int done, int total)
{
    if (done <= 0 || done >= total)
        return QString();
    return QStringLiteral("  ~") + clock(elapsedMs * (total - done) / done) + QStringLiteral(" left");
}

QString blockCount(qint64 blocks)
{
    return QStringLiteral("%1 %2").arg(blocks).arg(blocks == 1 ? QStringLiteral("block")
                                                               : QStringLiteral("blocks"));
}

int terminalColumns()
{
    const int columns = Terminal::outputColumns();
    return columns > 0 ? columns : DefaultColumns;
}

QString clock(qint64 ms)
{
    const qint64 seconds = (ms + 500) / 1000;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace ProgressText
