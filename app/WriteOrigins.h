// Pairs each firmware write's finish with what started it, so that only a write started by a programming
// request answers that request.
#pragma once

#include <QQueue>
#include <QtGlobal>

// Every start is answered by exactly one finish. A start refused because a write is running is answered
// at once, while the start is still under way; every other start is answered later, from the worker
// thread, in the order of the starts. Starts do not nest.
class WriteOrigins
{
public:
    // The origin of a write that no programming request started (a button).
    static constexpr quint32 NoRequest = 0;

    // Around the emit that starts a write on behalf of Origin.
    void beginStart(quint32 Origin);
    void endStart();
    // The origin of the finish that arrives now.
    quint32 takeFinished();

private:
    QQueue<quint32> m_AwaitingFinish;
    bool m_Starting = false;
    quint32 m_StartingOrigin = NoRequest;
    bool m_AnsweredAtOnce = false;
};
