// errno values from calls on a tty.
#include "serial/PortErrors.h"

#include "serial/ModemLines.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

// Because the values agree, the tty code can pass a ModemLines signal straight to TIOCMBIS and
// TIOCMBIC as the line's bit.
static_assert(ModemLines::Rts == TIOCM_RTS && ModemLines::Dtr == TIOCM_DTR,
              "the tty back end hands the signals to its ioctls as they are");

bool portGone(int error)
{
    return error == EIO || error == ENODEV || error == ENXIO || error == EPIPE;
}

// A vanished device maps to DeviceIoFailed and out-of-memory to SystemErrorCode; any other errno
// gets the caller's fallback.
Bridge::Status portStatusOf(int error, Bridge::Status otherwise)
{
    if (portGone(error))
        return Bridge::DeviceIoFailed;
    if (error == ENOMEM)
        return Bridge::SystemErrorCode;
    return otherwise;
}

QString portErrorText(int error)
{
    // strerror's text is in the locale's encoding.
    return QString::fromLocal8Bit(std::strerror(error));
}

// For example, raise true on Rts gives "TIOCMBIS RTS".
QString modemLineCall(bool raise, int signal)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(raise ? "TIOCMBIS" : "TIOCMBIC"),
                                       QLatin1String(signal == ModemLines::Rts ? "RTS" : "DTR"));
}
