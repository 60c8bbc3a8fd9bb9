// Error codes of an open, in the tools' terms.
#include "com/ComErrors.h"

#include "serial/PortBusyMessage.h"
#include "serial/PortErrors.h"

#include <windows.h>

// Sorts the error of a failed open into the three kinds the tools act on; any code not named below
// is Gone when portGone says the port went away, and BusError otherwise.
Bridge::OpenFailure comOpenFailureOf(int error)
{
    switch (DWORD(error)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return Bridge::OpenFailure::Busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Bridge::OpenFailure::Gone;
    default:
        return portGone(error) ? Bridge::OpenFailure::Gone : Bridge::OpenFailure::BusError;
    }
}

QString comOpenFailureMessage(const QString &name, int error, const QString &call)
{
    const QString reason = QStringLiteral("%1: %2").arg(call, portErrorText(error));
    // Busy codes get portBusyMessage's wording; every other code gets the plain form.
    if (comOpenFailureOf(error) == Bridge::OpenFailure::Busy)
        return portBusyMessage(name, reason);
    return QStringLiteral("%1 cannot be opened (%2)").arg(name, reason);
}
