// The CPU time the benchmark's own process has used.
#pragma once

// User and system time of this process so far, in seconds.
double processCpuSeconds();
