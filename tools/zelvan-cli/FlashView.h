// What the user sees of a FlashRun: on a terminal a progress bar per board redrawn in place, otherwise
// one line per board when it ends; then a summary table.
#pragma once

#include <QObject>
#include <QTimer>

class BoardFlash;
class FlashRun;
class QTextStream;

class FlashView : public QObject
{
    Q_OBJECT

public:
    enum class Style
    {
        ProgressBars,
        LinePerBoard,
    };

    FlashView(const FlashRun &run, Style style, QTextStream &out, QObject *parent = nullptr);

    // A line for the user while the boards run: below the bars, which are then drawn anew under it, or on
    // standard error when there are no bars.
    void note(const QString &text);
    void printSummary();

private:
    void redraw();
    void onBoardFinished(BoardFlash *board);
    QString progressLine(const BoardFlash &board) const;

    const FlashRun &m_Run;
    Style m_Style;
    QTextStream &m_Out;
    QTimer m_RedrawTimer;
    bool m_Drawn = false;
    int m_SerialWidth = 0;
};
