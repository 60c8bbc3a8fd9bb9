// Exit codes of zelvan-board-check.
#pragma once

enum BoardCheckExit
{
    ExitPassed = 0,     // every step passed
    ExitStepFailed = 1, // a step did not pass; the verdicts say which
    ExitUsage = 2,      // bad options, or no such bridge, or several and none named
    ExitNoBridge = 3,   // no bridge on the bus
    ExitInterrupted = 4 // Ctrl+C, SIGTERM or SIGHUP; the board was restarted into its firmware
};
