// The boards are started one after the other (each open takes a moment) and then run side by side.
#include "tools/zelvan-cli/FlashRun.h"

#include "tools/zelvan-cli/ExitCode.h"

#include <QEventLoop>

FlashRun::FlashRun(BridgeLibrary &library, const QStringList &serialNumbers, const BoardFlash::Plan &plan,
                   QObject *parent)
    : QObject(parent)
{
    for (const QString &serialNumber : serialNumbers) {
        auto *board = new BoardFlash(library, serialNumber, plan, this);
        connect(board, &BoardFlash::finished, this, [this, board] {
            ++m_Finished;
            emit boardFinished(board);
        });
        m_Boards.append(board);
    }
}

void FlashRun::run()
{
    QEventLoop loop;
    connect(this, &FlashRun::boardFinished, &loop, [this, &loop] {
        if (m_Finished == m_Boards.size())
            loop.quit();
    });
    for (BoardFlash *board : qAsConst(m_Boards)) {
        // A stop during the opens reaches the boards started so far through stop(); the others see it here.
        if (m_Stopped)
            board->stop();
        board->start();
    }
    if (m_Finished < m_Boards.size())
        loop.exec();
}

void FlashRun::stop()
{
    m_Stopped = true;
    for (BoardFlash *board : qAsConst(m_Boards))
        board->stop();
}

int FlashRun::exitCode() const
{
    if (m_Stopped) {
        for (const BoardFlash *board : m_Boards) {
            if (board->exitCode() == CliExit::Interrupted)
                return CliExit::Interrupted;
        }
    }
    for (const BoardFlash *board : m_Boards) {
        if (board->exitCode() != CliExit::Success)
            return board->exitCode();
    }
    return CliExit::Success;
}
