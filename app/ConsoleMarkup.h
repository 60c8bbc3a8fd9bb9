// Turns console text into the HTML the console shows: the window's messages are HTML with ANSI colour
// markers; the board's output is plain 8-bit text whose colour markers are its only markup.
#pragma once

#include <QString>

enum class ConsoleInsertion
{
    NewParagraph, // the board's output: every other byte shows as its character, "<" and "&" included; a
                  // carriage return stays an ordinary character
    ContinueLast  // messages: their markup takes effect, carriage returns are dropped, line ends are logged
};

QString consoleTextToHtml(const char *Text, int Length, ConsoleInsertion Insertion);

// Length of the colour marker that starts the text (ESC "[" and "32m", "31m", "33m", "34m" or "0m"), 0
// when none does, or -1 when the text ends before it can tell (a marker cut off by the end of a chunk).
int consoleMarkerLength(const char *Text, int Length);

// Number of bytes at the end of the text (0 to 4) that begin a colour marker the text ends before: the rest
// may come with the next chunk.
int consoleCutMarkerLength(const char *Text, int Length);
