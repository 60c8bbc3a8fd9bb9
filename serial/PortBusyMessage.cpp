// The busy port's line.
#include "serial/PortBusyMessage.h"

QString portBusyMessage(const QString &port, const QString &reason)
{
    return QStringLiteral("%1 is busy: another program holds it (%2)").arg(port, reason);
}
