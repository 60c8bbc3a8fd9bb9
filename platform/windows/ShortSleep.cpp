// Through the call Sleep itself makes, which takes its interval in units of 100 ns. Windows wakes the
// thread at the first tick of its timer after the interval (every millisecond while a FineTimerPeriod
// is held), never before; Wine wakes it when the interval is over. A high-resolution waitable timer
// would be finer on a current Windows, but under Wine it keeps to whole milliseconds and more.
#include "platform/ShortSleep.h"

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
    if (const DelayExecution delay = delayExecution()) {
        // A negative interval counts from now.
        LARGE_INTEGER interval;
        interval.QuadPart = -qint64(microseconds) * 10;
        delay(FALSE, &interval);
        return;
    }
    Sleep((microseconds + 999) / 1000);
}
