// Asking the user on the terminal before a step that cannot be undone.
#pragma once

#include <QString>

class StopSignal;

enum class Answer
{
    Yes,
    No,
    Stopped,
};

// Writes the question to standard error and reads one line from standard input: "y" or "yes" (in any
// case) is yes; anything else, and the end of the input, no. Ctrl+C or SIGTERM ends the wait.
Answer askYesNo(const QString &question, StopSignal &stop);
