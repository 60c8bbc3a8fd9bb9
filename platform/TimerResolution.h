// Sleeps as short as the program asks. The device worker and the request watcher sleep 1 ms a pass, and a
// flash takes several passes a block; Windows rounds every sleep up to its timer's period, 15.6 ms unless
// a program asks for less, which would make a flash last many times its time on the wire.
#pragma once

// While one exists, the process's timer period is 1 ms (Linux's sleeps are that fine already).
class FineTimerPeriod
{
public:
    FineTimerPeriod();
    ~FineTimerPeriod();
    FineTimerPeriod(const FineTimerPeriod &) = delete;
    FineTimerPeriod &operator=(const FineTimerPeriod &) = delete;

    // Whether the system granted the period.
    bool granted() const { return m_Granted; }
    static constexpr unsigned PeriodMs = 1;

private:
    bool m_Granted = false;
};
