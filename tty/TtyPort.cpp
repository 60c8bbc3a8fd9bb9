// Opening, transfers and settings of a serial port through the kernel's driver.
#include "tty/TtyPort.h"

#include "tty/TtyErrors.h"
#include "tty/TtyFrame.h"

#include <QDeadlineTimer>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Start, data, parity and stop bits at most.
constexpr int MaxBitsPerByte = 12;
// Linux's device numbers of pseudo-terminal slaves (UNIX98_PTY_SLAVE_MAJOR and the seven after it).
constexpr unsigned int FirstPtySlaveMajor = 136;
constexpr unsigned int LastPtySlaveMajor = 143;

bool isPseudoTerminal(int fd)
{
    struct stat status = {};
    return ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) &&
           major(status.st_rdev) >= FirstPtySlaveMajor && major(status.st_rdev) <= LastPtySlaveMajor;
}

template <typename Call> int withoutInterruption(Call call)
{
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

int TtyPort::open(const QString &path, std::unique_ptr<TtyPort> *port, const char **call)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = withoutInterruption(
        [&] { return ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        *call = "open";
        return errno;
    }
    std::unique_ptr<TtyPort> opened(new TtyPort(fd));
    // The lock keeps out programs that take it too (as we do), also those running as root, whom
    // TIOCEXCL does not stop; TIOCEXCL keeps out those that do not lock.
    if (withoutInterruption([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        *call = "flock";
        return errno;
    }
    if (::tcgetattr(fd, &opened->m_Saved) != 0) {
        *call = "tcgetattr";
        return errno;
    }
    opened->m_Restore = true;
    opened->m_PseudoTerminal = isPseudoTerminal(fd);
    if (::ioctl(fd, TIOCEXCL) != 0) {
        *call = "ioctl TIOCEXCL";
        return errno;
    }
    opened->m_Exclusive = true;
    termios mode = opened->m_Saved;
    ::cfmakeraw(&mode);
    mode.c_iflag &= ~tcflag_t(IXOFF | IXANY);
    mode.c_cflag &= ~tcflag_t(CRTSCTS);
    mode.c_cflag |= CLOCAL | CREAD;
    // With O_NONBLOCK a read of an empty queue then fails with EAGAIN, and 0 means the port hung up.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    speed_t speed = B115200;
    ttySpeed(Bridge::BoardBaudRate, &speed);
    ::cfsetispeed(&mode, speed);
    ::cfsetospeed(&mode, speed);
    applyLineControl(Bridge::LineControl8N1, &mode.c_cflag);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
        *call = "tcsetattr";
        return errno;
    }
    *port = std::move(opened);
    return 0;
}

TtyPort::~TtyPort()
{
    if (m_Restore && !m_Gone)
        ::tcsetattr(m_Fd, TCSANOW, &m_Saved);
    if (m_Exclusive)
        ::ioctl(m_Fd, TIOCNXCL);
    // Closing lets go of the lock too.
    ::close(m_Fd);
}

Bridge::Status TtyPort::failed(int error, Bridge::Status otherwise)
{
    if (ttyPortGone(error))
        m_Gone = true;
    return ttyStatusOf(error, otherwise);
}

Bridge::Status TtyPort::receiveQueue(quint32 *length)
{
    int queued = 0;
    if (::ioctl(m_Fd, FIONREAD, &queued) != 0)
        return failed(errno, Bridge::SystemErrorCode);
    *length = quint32(qMax(queued, 0));
    return Bridge::Success;
}

Bridge::Status TtyPort::awaitInput(quint32 timeoutUs)
{
    pollfd input{m_Fd, POLLIN, 0};
    const timespec timeout{time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
    // A signal cuts the wait short; the caller looks at the queue and waits again if it has time left.
    if (::ppoll(&input, 1, &timeout, nullptr) < 0 && errno != EINTR)
        return failed(errno, Bridge::SystemErrorCode);
    return Bridge::Success;
}

Bridge::Status TtyPort::read(quint8 *buffer, quint32 wanted, quint32 *received)
{
    *received = 0;
    const ssize_t count = withoutInterruption([&] { return int(::read(m_Fd, buffer, wanted)); });
    if (count > 0) {
        *received = quint32(count);
        return Bridge::Success;
    }
    if (count == 0) {
        // End of file on a terminal: the driver hung the port up, as it does when the device goes.
        m_Gone = true;
        return Bridge::DeviceIoFailed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Bridge::Success;
    return failed(errno, Bridge::ReadError);
}

int TtyPort::writeTimeoutMs(quint32 length) const
{
    const qint64 wireMs = (qint64(length) * MaxBitsPerByte * 1000 + m_BaudRate - 1) / m_BaudRate;
    return int(qMin<qint64>(WriteTimeoutBaseMs + 2 * wireMs, std::numeric_limits<int>::max()));
}

Bridge::Status TtyPort::write(const quint8 *bytes, quint32 length, quint32 *written)
{
    *written = 0;
    QDeadlineTimer deadline(writeTimeoutMs(length));
    while (*written < length) {
        const ssize_t count =
            withoutInterruption([&] { return int(::write(m_Fd, bytes + *written, length - *written)); });
        if (count > 0) {
            *written += quint32(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return failed(errno, Bridge::WriteError);
        // The driver's queue is full: wait for room while the time allows.
        pollfd room{m_Fd, POLLOUT, 0};
        const int ready =
            withoutInterruption([&] { return ::poll(&room, 1, int(deadline.remainingTime())); });
        if (ready < 0)
            return failed(errno, Bridge::WriteError);
        if (ready == 0)
            return Bridge::WriteTimedOut;
        if (room.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            m_Gone = true;
            return Bridge::DeviceIoFailed;
        }
    }
    return Bridge::Success;
}

Bridge::Status TtyPort::flush(bool transmit, bool receive)
{
    if (!transmit && !receive)
        return Bridge::Success;
    const int queues = transmit && receive ? TCIOFLUSH : transmit ? TCOFLUSH : TCIFLUSH;
    return ::tcflush(m_Fd, queues) == 0 ? Bridge::Success : failed(errno, Bridge::SystemErrorCode);
}

Bridge::Status TtyPort::currentMode(termios *mode)
{
    return ::tcgetattr(m_Fd, mode) == 0 ? Bridge::Success : failed(errno, Bridge::SystemErrorCode);
}

Bridge::Status TtyPort::applyMode(const termios &mode)
{
    return ::tcsetattr(m_Fd, TCSANOW, &mode) == 0 ? Bridge::Success : failed(errno, Bridge::SystemErrorCode);
}

Bridge::Status TtyPort::setBaudRate(quint32 baudRate)
{
    speed_t speed = B0;
    if (Bridge::baudRateArgument(baudRate) != Bridge::Success || !ttySpeed(baudRate, &speed))
        return Bridge::InvalidBaudRate;
    termios mode{};
    Bridge::Status status = currentMode(&mode);
    if (status != Bridge::Success)
        return status;
    ::cfsetispeed(&mode, speed);
    ::cfsetospeed(&mode, speed);
    status = applyMode(mode);
    if (status == Bridge::Success)
        m_BaudRate = baudRate;
    return status;
}

Bridge::Status TtyPort::setLineControl(quint16 lineControl)
{
    termios mode{};
    const Bridge::Status status = currentMode(&mode);
    if (status != Bridge::Success)
        return status;
    if (!applyLineControl(lineControl, &mode.c_cflag))
        return Bridge::InvalidParameter;
    // A pseudo-terminal carries no frame format: the kernel keeps 8 bits without parity whatever is
    // asked, and glibc reports that as EINVAL after setting the rest. The bytes pass unchanged, as they
    // would with the frame set on both ends.
    if (::tcsetattr(m_Fd, TCSANOW, &mode) == 0 || (errno == EINVAL && m_PseudoTerminal))
        return Bridge::Success;
    return failed(errno, Bridge::SystemErrorCode);
}

int TtyPort::modemLines(int *bits)
{
    return ::ioctl(m_Fd, TIOCMGET, bits) == 0 ? 0 : errno;
}

int TtyPort::assertModemLines(int bits)
{
    return ::ioctl(m_Fd, TIOCMBIS, &bits) == 0 ? 0 : errno;
}

int TtyPort::releaseModemLines(int bits)
{
    return ::ioctl(m_Fd, TIOCMBIC, &bits) == 0 ? 0 : errno;
}
