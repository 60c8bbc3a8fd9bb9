// Writes one HEX file into several boards at the same time, each board by its own device worker.
#pragma once

#include "tools/zelvan-cli/BoardFlash.h"

#include <QList>
#include <QObject>
#include <QStringList>

class BridgeLibrary;

class FlashRun : public QObject
{
    Q_OBJECT

public:
    FlashRun(BridgeLibrary &library, const QStringList &serialNumbers, const BoardFlash::Plan &plan,
             QObject *parent = nullptr);

    // Opens and starts every board, then handles events until every board has finished.
    void run();
    // Every board's update stops at its next block boundary.
    void stop();
    bool isStopped() const { return m_Stopped; }

    const QList<BoardFlash *> &boards() const { return m_Boards; }
    // 0 when every board was written; otherwise the exit code of the first board, in the order named,
    // that was not, and CliExit::Interrupted when the run was stopped.
    int exitCode() const;

signals:
    void boardFinished(BoardFlash *board);

private:
    QList<BoardFlash *> m_Boards;
    int m_Finished = 0;
    bool m_Stopped = false;
};
