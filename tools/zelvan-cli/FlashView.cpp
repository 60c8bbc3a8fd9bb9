// Progress bars are redrawn with ANSI cursor moves: up over the bars drawn last, then each line cleared
// and written again.
#include "tools/zelvan-cli/FlashView.h"

#include "tools/zelvan-cli/FlashRun.h"

#include <QTextStream>

namespace {

constexpr int RedrawMs = 200;
constexpr int BarWidth = 30;
constexpr char CursorUp[] = "\x1b[%1A";
constexpr char ClearLine[] = "\r\x1b[2K";

QString duration(qint64 ms)
{
    const qint64 seconds = (ms + 500) / 1000;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString phaseText(const BoardFlash &board)
{
    switch (board.phase()) {
    case BoardFlash::Phase::Opening:
        return QStringLiteral("opening");
    case BoardFlash::Phase::Starting:
        return QStringLiteral("bootloader, erase");
    case BoardFlash::Phase::Writing:
        return QStringLiteral("writing");
    case BoardFlash::Phase::Finishing:
        return board.verifies() ? QStringLiteral("verifying") : QStringLiteral("restarting");
    case BoardFlash::Phase::Finished:
        return board.result();
    }
    return QString();
}

} // namespace

FlashView::FlashView(const FlashRun &run, Style style, QTextStream &out, QObject *parent)
    : QObject(parent), m_Run(run), m_Style(style), m_Out(out)
{
    for (const BoardFlash *board : run.boards())
        m_SerialWidth = qMax(m_SerialWidth, board->serialNumber().size());
    connect(&run, &FlashRun::boardFinished, this, &FlashView::onBoardFinished);
    if (m_Style == Style::ProgressBars) {
        m_RedrawTimer.setInterval(RedrawMs);
        connect(&m_RedrawTimer, &QTimer::timeout, this, &FlashView::redraw);
        m_RedrawTimer.start();
        redraw();
    }
}

QString FlashView::progressLine(const BoardFlash &board) const
{
    const int total = qMax(1, board.blocks());
    // While verifying the bar starts over and follows the read-back.
    const bool readingBack = board.phase() == BoardFlash::Phase::Finishing && board.verifies();
    const int done = qMin(readingBack ? board.blocksReadBack() : board.blocksWritten(), total);
    const int filled = done * BarWidth / total;
    QString line = board.serialNumber().leftJustified(m_SerialWidth) + QStringLiteral(" [") +
                   QString(filled, QLatin1Char('#')) + QString(BarWidth - filled, QLatin1Char('.')) +
                   QStringLiteral("] ") + QStringLiteral("%1/%2 blocks").arg(done, 4).arg(board.blocks()) +
                   QStringLiteral("  ") + duration(board.elapsedMs());
    if (board.phase() == BoardFlash::Phase::Writing && done > 0)
        line += QStringLiteral("  ~") + duration(board.elapsedMs() * (total - done) / done) +
                QStringLiteral(" left");
    return line + QStringLiteral("  ") + phaseText(board);
}

void FlashView::redraw()
{
    if (m_Drawn)
        m_Out << QString::fromLatin1(CursorUp).arg(m_Run.boards().size());
    for (const BoardFlash *board : m_Run.boards())
        m_Out << ClearLine << progressLine(*board) << '\n';
    m_Out.flush();
    m_Drawn = true;
}

void FlashView::onBoardFinished(BoardFlash *board)
{
    if (m_Style == Style::ProgressBars) {
        redraw();
        return;
    }
    m_Out << board->serialNumber() << ": " << board->detail() << " (" << board->bytesWritten() << " bytes, "
          << QString::number(double(board->elapsedMs()) / 1000.0, 'f', 1) << " s)" << Qt::endl;
    if (!board->hint().isEmpty())
        m_Out << board->serialNumber() << ": " << board->hint() << Qt::endl;
}

void FlashView::note(const QString &text)
{
    if (m_Style != Style::ProgressBars) {
        QTextStream(stderr) << text << Qt::endl;
        return;
    }
    m_Out << text << '\n';
    m_Drawn = false;
    redraw();
}

void FlashView::printSummary()
{
    m_RedrawTimer.stop();
    if (m_Style == Style::ProgressBars) {
        redraw();
        // Detail of the boards that were not written, below their bars.
        for (const BoardFlash *board : m_Run.boards()) {
            if (board->exitCode() != 0)
                m_Out << board->serialNumber() << ": " << board->detail() << '\n';
            if (!board->hint().isEmpty())
                m_Out << board->serialNumber() << ": " << board->hint() << '\n';
        }
    }
    int resultWidth = int(qstrlen("result"));
    for (const BoardFlash *board : m_Run.boards())
        resultWidth = qMax(resultWidth, board->result().size());
    const int serialWidth = qMax(m_SerialWidth, int(qstrlen("board")));
    m_Out << '\n'
          << QStringLiteral("board").leftJustified(serialWidth) << "  "
          << QStringLiteral("result").leftJustified(resultWidth) << "  "
          << QStringLiteral("time").rightJustified(8) << "  " << QStringLiteral("bytes").rightJustified(7)
          << '\n';
    for (const BoardFlash *board : m_Run.boards()) {
        m_Out << board->serialNumber().leftJustified(serialWidth) << "  "
              << board->result().leftJustified(resultWidth) << "  "
              << (QString::number(double(board->elapsedMs()) / 1000.0, 'f', 1) + QStringLiteral(" s"))
                     .rightJustified(8)
              << "  " << QString::number(board->bytesWritten()).rightJustified(7) << '\n';
    }
    m_Out.flush();
}
