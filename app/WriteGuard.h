// The question before an action that cuts a running firmware write short: past the erase, the board is
// left without firmware until it is written again.
#pragma once

#include <QString>

class QWidget;

namespace WriteGuard {

enum class Action
{
    Close,
    Disconnect,
    Reset
};

QString question(Action action);

// Asks, with No as the default and as the answer to Escape; true only for Yes. A box closed by the
// program's end (SIGTERM ends the event loops) counts as No, so the question never holds the end up.
bool confirm(QWidget *parent, Action action);

} // namespace WriteGuard
