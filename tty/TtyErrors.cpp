// Mapping of errno values from calls on a port.
#include "tty/TtyErrors.h"

#include <cerrno>

bool ttyPortGone(int error)
{
    return error == EIO || error == ENODEV || error == ENXIO || error == EPIPE;
}

Bridge::Status ttyStatusOf(int error, Bridge::Status otherwise)
{
    if (ttyPortGone(error))
        return Bridge::DeviceIoFailed;
    if (error == ENOMEM)
        return Bridge::SystemErrorCode;
    return otherwise;
}
