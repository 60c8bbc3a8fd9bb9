/*
 * FIFOs for the tests, made and opened through POSIX calls.
 */
#include "tests/support/Fifo.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

void releaseFifoReader(const QString &path)
{
    // Non-blocking, so this open fails instead of waiting when no reader is there.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
}
