// The slave side of a pseudo-terminal, held by the test beside the back end that opens the same port,
// and the first device of a bridge opened as a test opens it.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <QFile>
#include <QString>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// Opened before the back end holds the port: TIOCEXCL keeps later opens out (unless the test runs as
// root), while this descriptor keeps working, so the test sees the mode the port is given and left with.
class SlaveSide
{
public:
    explicit SlaveSide(const QString &path)
        : m_Fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~SlaveSide()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    SlaveSide(const SlaveSide &) = delete;
    SlaveSide &operator=(const SlaveSide &) = delete;

    int fd() const { return m_Fd; }
    termios mode() const
    {
        termios mode{};
        ::tcgetattr(m_Fd, &mode);
        return mode;
    }
    bool setMode(const termios &mode) const { return ::tcsetattr(m_Fd, TCSANOW, &mode) == 0; }

private:
    const int m_Fd;
};

// Counts the devices and opens the first; NoHandle when either fails.
inline Bridge::Handle openFirst(BridgeLibrary &bridge)
{
    quint32 count = 0;
    Bridge::Handle handle = Bridge::NoHandle;
    if (bridge.getNumDevices(&count) != Bridge::Success || bridge.open(0, &handle) != Bridge::Success)
        return Bridge::NoHandle;
    return handle;
}
