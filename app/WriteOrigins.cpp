// Pairing of firmware write finishes with their starts.
#include "app/WriteOrigins.h"

// Clearing m_AnsweredAtOnce lets a refusal during this emit claim this start, as in beginStart(7)
// then takeFinished() returning 7.
void WriteOrigins::beginStart(quint32 Origin)
{
    m_Starting = true;
    m_StartingOrigin = Origin;
    m_AnsweredAtOnce = false;
}

void WriteOrigins::endStart()
{
    // A start already answered is not queued, so it cannot pair with a later finish.
    if (!m_AnsweredAtOnce)
        m_AwaitingFinish.enqueue(m_StartingOrigin);
    m_Starting = false;
}

quint32 WriteOrigins::takeFinished()
{
    if (m_Starting && !m_AnsweredAtOnce) {
        m_AnsweredAtOnce = true;
        return m_StartingOrigin;
    }
    // A finish with nothing queued counts as NoRequest.
    return m_AwaitingFinish.isEmpty() ? NoRequest : m_AwaitingFinish.dequeue();
}
