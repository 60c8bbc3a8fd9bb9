// Where the worker's diagnostic lines go in the board check: standard error, plain text unless it is a
// terminal, and the routine status lines only when asked for.
#pragma once

void routeDiagnostics(bool verbose);
