// Progress bars are redrawn with ANSI cursor moves: up over the bars drawn last, then each line cleared
// and written again.
#include "tools/zelvan-cli/FlashView.h"

#include "tools/zelvan-cli/FlashRun.h"
#include "tools/zelvan-cli/ProgressText.h"

#include <QMessageLogContext>
#include <QMutex>
#include <QTextStream>
#include <vector>

using namespace ProgressText;

namespace {

constexpr char CursorUp[] = "\x1b[%1A";
// From the cursor to the end of the screen: the bars drawn last, before lines are written in their place.
constexpr char ClearBelow[] = "\r\x1b[J";

// A message of the program, held from whichever thread sent it until the bars make room for it.
struct HeldMessage
{
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

QMutex heldLock;
std::vector<HeldMessage> held;
QtMessageHandler previousHandler = nullptr;

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        previousHandler(type, context, text);
        return;
    }
    QMutexLocker lock(&heldLock);
    held.push_back(HeldMessage{type, QByteArray(context.file), context.line, QByteArray(context.function),
                               QByteArray(context.category), text});
}

// Written through the handler that had them before, in the order they came.
void writeHeldMessages()
{
    std::vector<HeldMessage> messages;
    {
        QMutexLocker lock(&heldLock);
        messages.swap(held);
    }
    for (const HeldMessage &message : messages) {
        const QMessageLogContext context(message.file.isNull() ? nullptr : message.file.constData(),
                                         message.line,
                                         message.function.isNull() ? nullptr : message.function.constData(),
                                         message.category.isNull() ? nullptr : message.category.constData());
        previousHandler(message.type, context, message.text);
    }
}

bool messagesHeld()
{
    QMutexLocker lock(&heldLock);
    return !held.empty();
}
// A longer serial number keeps its start and its end, which tell boards apart.
constexpr int MaxSerialShown = 16;
constexpr int SerialHeadShown = 6;

QString shownSerial(const QString &serialNumber)
{
    if (serialNumber.size() <= MaxSerialShown)
        return serialNumber;
    const QString cut = QStringLiteral("...");
    return serialNumber.left(SerialHeadShown) + cut +
           serialNumber.right(MaxSerialShown - SerialHeadShown - cut.size());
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
        m_SerialWidth = qMax(m_SerialWidth, shownSerial(board->serialNumber()).size());
    connect(&run, &FlashRun::boardFinished, this, &FlashView::onBoardFinished);
    if (m_Style == Style::ProgressBars) {
        previousHandler = qInstallMessageHandler(holdMessage);
        m_RedrawTimer.setInterval(RedrawMs);
        connect(&m_RedrawTimer, &QTimer::timeout, this, &FlashView::redraw);
        m_RedrawTimer.start();
        redraw();
    }
}

FlashView::~FlashView()
{
    if (m_Style != Style::ProgressBars)
        return;
    qInstallMessageHandler(previousHandler);
    m_Out.flush();
    writeHeldMessages();
}

QString FlashView::progressLine(const BoardFlash &board) const
{
    const int total = qMax(1, board.blocks());
    // While verifying the bar starts over and follows the read-back.
    const bool readingBack = board.phase() == BoardFlash::Phase::Finishing && board.verifies();
    const int done = qMin(readingBack ? board.blocksReadBack() : board.blocksWritten(), total);
    const QString head =
        shownSerial(board.serialNumber()).leftJustified(m_SerialWidth) + QStringLiteral(" [");
    const QString counts = QStringLiteral("] ") +
                           QStringLiteral("%1/%2 blocks").arg(done, 4).arg(board.blocks()) +
                           QStringLiteral("  ") + clock(board.elapsedMs());
    const QString left =
        board.phase() == BoardFlash::Phase::Writing ? timeLeft(board.elapsedMs(), done, total) : QString();
    const QString phase = QStringLiteral("  ") + phaseText(board);
    const int room = terminalColumns() - 1;
    const int barWidth = ProgressText::barWidth(int(head.size()), int(counts.size()));
    const int filled = done * barWidth / total;
    const QString line = head + QString(filled, QLatin1Char('#')) +
                         QString(barWidth - filled, QLatin1Char('.')) + counts + left + phase;
    return line.left(room);
}

void FlashView::redraw()
{
    if (m_Drawn)
        m_Out << QString::fromLatin1(CursorUp).arg(m_Run.boards().size());
    // Lines for the user go where the bars were, and the bars below them: nothing is written over a line,
    // and no old bar is left above one.
    if (!m_Notes.isEmpty() || messagesHeld()) {
        m_Out << ClearBelow;
        for (const QString &note : qAsConst(m_Notes))
            m_Out << note << '\n';
        m_Notes.clear();
        m_Out.flush();
        writeHeldMessages();
    }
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
          << seconds(board->elapsedMs()) << ")" << Qt::endl;
    if (!board->hint().isEmpty())
        m_Out << board->serialNumber() << ": " << board->hint() << Qt::endl;
}

void FlashView::note(const QString &text)
{
    if (m_Style != Style::ProgressBars) {
        QTextStream(stderr) << text << Qt::endl;
        return;
    }
    m_Notes << text;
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
    // The table names every board in full.
    int serialWidth = int(qstrlen("board"));
    for (const BoardFlash *board : m_Run.boards())
        serialWidth = qMax(serialWidth, board->serialNumber().size());
    m_Out << '\n'
          << QStringLiteral("board").leftJustified(serialWidth) << "  "
          << QStringLiteral("result").leftJustified(resultWidth) << "  "
          << QStringLiteral("time").rightJustified(8) << "  " << QStringLiteral("bytes").rightJustified(7)
          << '\n';
    for (const BoardFlash *board : m_Run.boards()) {
        m_Out << board->serialNumber().leftJustified(serialWidth) << "  "
              << board->result().leftJustified(resultWidth) << "  "
              << seconds(board->elapsedMs()).rightJustified(8) << "  "
              << QString::number(board->bytesWritten()).rightJustified(7) << '\n';
    }
    m_Out.flush();
}
