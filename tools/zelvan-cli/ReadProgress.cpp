// The bar is redrawn over itself with a carriage return, and kept within the terminal's width so that it
// never wraps onto a second line that the return could not reach.
#include "tools/zelvan-cli/ReadProgress.h"

#include "tools/zelvan-cli/ProgressText.h"

#include <QTextStream>

using namespace ProgressText;

ReadProgress::ReadProgress(const QString &serialNumber, int blocks, Style style, QTextStream &out)
    : m_SerialNumber(serialNumber), m_Blocks(blocks), m_Style(style), m_Out(out)
{
    m_Clock.start();
}

QString ReadProgress::barLine(int blocksRead, const QString &phase, bool running) const
{
    const int total = qMax(1, m_Blocks);
    const int done = qMin(blocksRead, total);
    const qint64 elapsed = m_Clock.elapsed();
    const QString counts =
        QStringLiteral("] %1/%2 blocks  %3").arg(done, 4).arg(m_Blocks).arg(clock(elapsed));
    // A read that ended, whatever it came to, has no time left.
    const QString left = running ? timeLeft(elapsed, done, total) : QString();
    const QString head = m_SerialNumber + QStringLiteral(" [");
    const int columns = terminalColumns() - 1;
    const int width = barWidth(int(head.size()), int(counts.size()));
    const int filled = done * width / total;
    const QString line = head + QString(filled, QLatin1Char('#')) +
                         QString(width - filled, QLatin1Char('.')) + counts + left + QStringLiteral("  ") +
                         phase;
    return line.left(columns);
}

void ReadProgress::draw(const QString &line)
{
    m_Out << ClearLine << line;
    m_Out.flush();
    m_SinceDrawn.start();
}

void ReadProgress::show(int blocksRead, const QString &phase)
{
    if (m_Style != Style::ProgressBar)
        return;
    if (m_SinceDrawn.isValid() && m_SinceDrawn.elapsed() < RedrawMs)
        return;
    draw(barLine(blocksRead, phase, true));
}

void ReadProgress::finish(int blocksRead, qint64 bytesRead, const QString &outcome)
{
    if (m_Style == Style::ProgressBar) {
        draw(barLine(blocksRead, outcome, false));
        m_Out << '\n';
    } else {
        m_Out << m_SerialNumber << ": " << outcome << " (" << bytesRead << " bytes, "
              << seconds(m_Clock.elapsed()) << ")\n";
    }
    m_Out.flush();
}
