// Mapping of errno values from calls on a port.
#include "tty/TtyErrors.h"

#include <cerrno>

bool ttyPortGone(int error)
{
    return error == EIO || error == ENODEV || error == ENXIO || error == EPIPE;
}

Bridge::OpenFailure ttyOpenFailureOf(int error)
{
    switch (error) {
    case EWOULDBLOCK: // the lock, or TIOCEXCL, of another program
    case EBUSY:
        return Bridge::OpenFailure::Busy;
    case EACCES:
    case EPERM:
        return Bridge::OpenFailure::Permission;
    case ENOENT:
        return Bridge::OpenFailure::Gone;
    default:
        return ttyPortGone(error) ? Bridge::OpenFailure::Gone : Bridge::OpenFailure::BusError;
    }
}

Bridge::Status ttyStatusOf(int error, Bridge::Status otherwise)
{
    if (ttyPortGone(error))
        return Bridge::DeviceIoFailed;
    if (error == ENOMEM)
        return Bridge::SystemErrorCode;
    return otherwise;
}
