// Windows opens a pipe or a device without waiting; what it opened tells its kind.
#include "platform/RegularFile.h"

#include <QFile>
#include <io.h>
#include <windows.h>

bool openRegularFile(QFile *file, long long maxSize)
{
    if (!file->open(QIODevice::ReadOnly))
        return false;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file->handle()));
    if (GetFileType(handle) == FILE_TYPE_DISK && file->size() <= maxSize)
        return true;
    file->close();
    return false;
}
