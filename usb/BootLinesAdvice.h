// What a user is told about a board whose bridge cannot drive BOOT0 and RESET: the bridge's reason and
// the ways around it. It stands beside the worker that keeps the reason, so that the window, zelvan-cli
// and zelvan-board-check say the same.
#pragma once

#include <QString>

// "<reason>; <what to do>". The reason is the back end's (bootLinesFailure()); a generic one stands in
// where it gave none.
QString bootLinesRefusal(const QString &reason);
// The reason alone, for a line after one that gave the ways around it.
QString bootLinesReason(const QString &reason);
