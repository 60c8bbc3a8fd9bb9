/*
 * Sums getrusage's user and system times, e.g. 1 s 600000 us plus 0 s 500000 us gives 2.1 s.
 */
#include "platform/ProcessCpu.h"

#include <sys/resource.h>

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
