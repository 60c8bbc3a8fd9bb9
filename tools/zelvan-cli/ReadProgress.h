// What the user sees while zelvan-cli reads a board: on a terminal one progress bar redrawn in place, as
// flash draws its bars; otherwise one line when the read ends.
#pragma once

#include <QElapsedTimer>
#include <QString>

class QTextStream;

class ReadProgress
{
public:
    enum class Style
    {
        ProgressBar,
        EndLine,
    };

    ReadProgress(const QString &serialNumber, int blocks, Style style, QTextStream &out);

    // The bar with blocksRead and the phase in words; redrawn at most five times a second.
    void show(int blocksRead, const QString &phase);
    // The bar's last drawing, or the end line, with the outcome in words.
    void finish(int blocksRead, qint64 bytesRead, const QString &outcome);

private:
    QString barLine(int blocksRead, const QString &phase, bool running) const;
    void draw(const QString &line);

    QString m_SerialNumber;
    int m_Blocks;
    Style m_Style;
    QTextStream &m_Out;
    QElapsedTimer m_Clock;
    QElapsedTimer m_SinceDrawn;
};
