// Mapping of errno values from an open of a port.
#include "tty/TtyErrors.h"

#include "serial/PortErrors.h"

#include <cerrno>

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
        return portGone(error) ? Bridge::OpenFailure::Gone : Bridge::OpenFailure::BusError;
    }
}
