/*
 * Sends stop requests as POSIX signals, to another process by kill or to this one by raise.
 */
#include "tests/support/StopRequests.h"

#include <csignal>

namespace {

int signalOf(StopRequest request)
{
    switch (request) {
    case StopRequest::Interrupt:
        return SIGINT;
    case StopRequest::Terminate:
        return SIGTERM;
    case StopRequest::HangUp:
        return SIGHUP;
    }
    // Reached only for a value outside the enum; such a request goes out as a termination.
    return SIGTERM;
}

} // namespace

bool stopRequestsSupported()
{
    return true;
}

bool sendStopRequest(qint64 processId, StopRequest request)
{
    return ::kill(pid_t(processId), signalOf(request)) == 0;
}

bool raiseStopRequest(StopRequest request)
{
    return ::raise(signalOf(request)) == 0;
}
