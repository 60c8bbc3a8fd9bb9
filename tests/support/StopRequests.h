// The system's requests to stop a program, sent as a user or the system sends them: Ctrl+C, a termination
// (a logout, a service stop), the terminal closed. Windows has no such signals for one chosen process (its
// console events reach a whole console), so the tests of them are left out there.
#pragma once

#include <QtGlobal>

enum class StopRequest
{
    Interrupt, // Ctrl+C
    Terminate,
    HangUp, // the terminal closed
};

constexpr char NoStopRequestsHere[] = "this system sends no stop request to one chosen process";

// Whether this system can send them.
bool stopRequestsSupported();
// False where the system cannot send it.
bool sendStopRequest(qint64 processId, StopRequest request);
// To this process itself.
bool raiseStopRequest(StopRequest request);
