// What an update's outcome means to a command-line user: the exit code, a word or two for the summary
// table and a sentence for the board's line. The one place where outcomes become exit codes.
#pragma once

#include "firmware/UpdateOutcome.h"

#include <QString>

struct UpdateVerdict
{
    int exitCode = 0;
    QString result; // for the summary table
    QString detail; // for the board's line
};

// blocks: the image's Write Memory blocks; verify: the update was asked to read the flash back.
UpdateVerdict verdictOf(const UpdateOutcome &outcome, int blocks, bool verify);
