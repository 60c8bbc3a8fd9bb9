// Whether the program's standard streams are terminals, and how wide the terminal is: the command-line
// tools draw progress rows and colours only on a terminal.
#pragma once

namespace Terminal {

enum class Stream
{
    Input,
    Output,
    Error
};

// True for a terminal that shows the tools' colour and cursor sequences.
bool isTerminal(Stream stream);
// Columns of the terminal the standard output goes to, or 0 when it goes to none.
int outputColumns();

} // namespace Terminal
