/*
 * No stop requests here: every call reports them unsupported or unsent.
 */
#include "tests/support/StopRequests.h"

bool stopRequestsSupported()
{
    return false;
}

bool sendStopRequest(qint64, StopRequest)
{
    return false;
}

bool raiseStopRequest(StopRequest)
{
    return false;
}
