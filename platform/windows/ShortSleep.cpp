// Through the call Sleep itself makes, which takes its interval in units of 100 ns. Windows wakes the
// thread at a tick of its timer (every millisecond while a FineTimerPeriod is held), which may come
// before the interval is over: the rest is slept again. Wine wakes it when the interval is over. A
// high-resolution waitable timer would be finer on a current Windows, but under Wine it keeps to whole
// milliseconds and more.
#include "platform/ShortSleep.h"

#include <QElapsedTimer>

#include <windows.h>

namespace {

using DelayExecution = LONG(WINAPI *)(BOOLEAN alertable, PLARGE_INTEGER interval);

DelayExecution delayExecution()
{
    static const auto delay = reinterpret_cast<DelayExecution>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    return delay;
}

} // namespace

void sleepMicroseconds(quint32 microseconds)
{
    const DelayExecution delay = delayExecution();
    if (!delay) {
        Sleep((microseconds + 999) / 1000);
        return;
    }
    const qint64 wantedNs = qint64(microseconds) * 1000;
    QElapsedTimer slept;
    slept.start();
    for (qint64 leftNs = wantedNs; leftNs > 0; leftNs = wantedNs - slept.nsecsElapsed()) {
        // A negative interval counts from now.
        LARGE_INTEGER interval;
        interval.QuadPart = -((leftNs + 99) / 100);
        delay(FALSE, &interval);
    }
}
