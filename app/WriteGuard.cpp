// The question before an action that cuts a running firmware write short.
#include "app/WriteGuard.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace WriteGuard {

// Each action gets its own sentence, translated under the "WriteGuard" context so that all three
// share one translation table.
QString question(Action action)
{
    switch (action) {
    case Action::Close:
        return QCoreApplication::translate("WriteGuard",
                                           "A firmware write is running; closing now leaves the "
                                           "board without firmware. Close anyway?");
    case Action::Disconnect:
        return QCoreApplication::translate("WriteGuard",
                                           "A firmware write is running; disconnecting now leaves the board "
                                           "without firmware. Disconnect anyway?");
    case Action::Reset:
        return QCoreApplication::translate("WriteGuard",
                                           "A firmware write is running; resetting now leaves the "
                                           "board without firmware. Reset anyway?");
    }
    // Reached only for an Action value outside its three enumerators, such as one cast from an
    // integer; the box then asks an empty question.
    return QString();
}

bool confirm(QWidget *parent, Action action)
{
    // The box lives on the stack and exec() runs a nested event loop until it is answered or that
    // loop ends.
    QMessageBox box(QMessageBox::Warning, QCoreApplication::translate("WriteGuard", "Zelvan FileLoader"),
                    question(action), QMessageBox::Yes | QMessageBox::No, parent);
    // With No as both the default and the escape button, Enter and Escape both leave the write
    // running.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace WriteGuard
