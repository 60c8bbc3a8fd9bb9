// The condition is looked at every few milliseconds while the event loop handles what comes in, so a
// condition that no event announces is still seen without a busy loop.
#include "tools/zelvan-cli/EventWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace {
constexpr int PollMs = 5;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(PollMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start();
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        loop.exec();
    }
    return true;
}
