// What the progress displays of flash and read share: the terminal's width, and how times are written.
#pragma once

#include <QString>
#include <QtGlobal>

namespace ProgressText {

constexpr int RedrawMs = 200;
constexpr int BarWidth = 30;
constexpr int MinBarWidth = 10;
// Back to the line's start and the line cleared, for a row redrawn in place.
constexpr char ClearLine[] = "\r\x1b[2K";

// Columns of the terminal on standard output; 80 when it does not say. Read at every redraw, so a resized
// window (SIGWINCH) gets rows of its new width at the next one.
int terminalColumns();
// The bar's width in a row of headColumns before the bar and countsColumns after it ("] 12/34 blocks
// mm:ss"). Room is kept for the time left and the longest phase word whether they are shown or not, so
// that the bar keeps one width from its first drawing to its last.
int barWidth(int headColumns, int countsColumns);
// "  ~mm:ss left" while a time left is known.
QString timeLeft(qint64 elapsedMs, int done, int total);
// "1 block", "3 blocks".
QString blockCount(qint64 blocks);

// "mm:ss", rounded to the second.
QString clock(qint64 ms);
// "12.3 s".
QString seconds(qint64 ms);

} // namespace ProgressText
