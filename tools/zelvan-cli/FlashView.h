// What the user sees of a FlashRun: on a terminal a progress bar per board redrawn in place, otherwise
// one line per board when it ends; then a summary table.
#pragma once

#include <QObject>
#include <QStringList>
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
    // Hands the program's messages back to the handler that had them before.
    ~FlashView() override;

    // A line for the user while the boards run: above the bars, which are then drawn anew under it, or on
    // standard error when there are no bars. The program's own messages (a back end's warning, the
    // diagnostic log) take the same way while there are bars: held, and written above them at the next
    // redraw, so that no redraw writes over them.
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
    QStringList m_Notes; // written above the bars at the next redraw
    bool m_Drawn = false;
    int m_SerialWidth = 0;
};
