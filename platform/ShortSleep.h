// Sleeps shorter than a millisecond: the polling of a bridge's queue every 50 us, and the wait for a reply
// due within a fraction of the worker's pass. Qt counts its sleeps on Windows in whole milliseconds
// (QThread::usleep(50) sleeps at least 1 ms, a timed wait's deadline is rounded up to the next one), and
// so does the mingw runtime's std::this_thread::sleep_for, which returns at once for less than one.
#pragma once

#include <QtGlobal>

// Returns after at least that many microseconds, as soon after as the system's timer allows.
void sleepMicroseconds(quint32 microseconds);
