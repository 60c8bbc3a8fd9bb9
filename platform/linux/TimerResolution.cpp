#include "platform/TimerResolution.h"

// The kernel's high-resolution timers serve a 1 ms sleep without being asked.
FineTimerPeriod::FineTimerPeriod() : m_Granted(true) {}

FineTimerPeriod::~FineTimerPeriod() = default;
