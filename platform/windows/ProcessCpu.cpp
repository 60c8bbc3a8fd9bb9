/*
 * Adds the kernel and user times GetProcessTimes reports, or gives 0 when the call fails.
 */
#include "platform/ProcessCpu.h"

#include <QtGlobal>

#include <windows.h>

double processCpuSeconds()
{
    FILETIME creation = {}, exit = {}, kernel = {}, user = {};
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user))
        return 0;
    // Both in units of 100 ns.
    const auto seconds = [](const FILETIME &time) {
        // The two 32-bit halves make one 64-bit count: 15,000,000 units give 1.5 s.
        return double((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}
