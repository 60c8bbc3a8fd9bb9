// Help texts that fit an 80-column terminal (and the man pages help2man makes from them).
#pragma once

#include <QString>

// Wraps every line longer than width between words. A continued line keeps the line's indentation, or,
// for a row of a two-column table ("  word   description"), starts under the description.
QString wrapHelp(const QString &text, int width = 79);
