// The multimedia timer's period, which Windows counts per process and undoes at exit anyway.
#include "platform/TimerResolution.h"

#include <windows.h>

FineTimerPeriod::FineTimerPeriod() : m_Granted(timeBeginPeriod(PeriodMs) == TIMERR_NOERROR) {}

FineTimerPeriod::~FineTimerPeriod()
{
    if (m_Granted)
        timeEndPeriod(PeriodMs);
}
