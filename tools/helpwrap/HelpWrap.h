// Help texts of the command-line tools that fit an 80-column terminal (and the man pages help2man makes
// from them), with the program named as the user calls it.
#pragma once

#include <QString>

class QCommandLineParser;

// Wraps every line longer than width between words. A continued line keeps the line's indentation, or,
// for a row of a two-column table ("  word   description"), starts under the description.
QString wrapHelp(const QString &text, int width = 79);

// The parser's help, wrapped, with its usage line naming the program by the application's name instead of
// the path it was started from.
QString programHelp(const QCommandLineParser &parser, int width = 79);
