// Turns console text (8-bit, HTML with ANSI colour markers) into the HTML the console shows.
#pragma once

#include <QString>

enum class ConsoleInsertion
{
    NewParagraph, // debug output: a carriage return stays an ordinary character
    ContinueLast  // messages: carriage returns are dropped, line ends are logged
};

QString consoleTextToHtml(const char *Text, int Length, ConsoleInsertion Insertion);

// Length of the colour marker that starts the text (ESC "[" and "32m", "31m", "33m", "34m" or "0m"), 0
// when none does, or -1 when the text ends before it can tell (a marker cut off by the end of a chunk).
int consoleMarkerLength(const char *Text, int Length);
