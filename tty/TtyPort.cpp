// Opening, transfers and settings of a serial port through the kernel's driver.
#include "tty/TtyPort.h"

#include "portholders/PortHolders.h"
#include "serial/PortErrors.h"
#include "tty/TtyFrame.h"
#include "tty/TtySpeed.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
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
// Longest wait at close for queued bytes to leave: whatever is still queued then is dropped, as closing
// must not hold the window's thread (with flow control the kernel's close would wait 30 s).
constexpr int DrainLimitMs = 1000;
constexpr int DrainPollMs = 5;
// What makes the kernel send bytes of its own (echoes of what the board sends; XOFF/XON when its
// queue fills) or move the modem lines (a hang-up at close lowers DTR and RTS; RTS as flow control
// follows the queue).
constexpr tcflag_t KernelSendsLocal = ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE;
constexpr tcflag_t KernelSendsInput = IXOFF;
constexpr tcflag_t KernelMovesLines = HUPCL | CRTSCTS;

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

int TtyPort::open(const QString &path, std::unique_ptr<TtyPort> *port, const char **call, QString *holder)
{
    holder->clear();
    // The kernel raises RTS and DTR at every open, also one that the lock then refuses: a port in use
    // is told by what the system shows of it, before it is touched. The lock after the open still
    // keeps out a program that takes the port in between.
    PortHolder found;
    if (findPortHolder(path, &found)) {
        *holder = found.describe();
        *call = "open";
        return EBUSY;
    }
    const QByteArray name = QFile::encodeName(path);
    const int fd = withoutInterruption(
        [&] { return ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        *call = "open";
        return errno;
    }
    // On a port's first open after its plug-in the kernel has already echoed, under its own settings, what
    // the bridge handed over while the driver started its reads and raised DTR/RTS within the open: raw
    // mode set any sooner than below would not take that back. The package's udev rule sets a bridge's new
    // port raw without echo at its plug-in, so that no later open echoes.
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
    if (readTtySpeeds(fd, &opened->m_SavedOutputSpeed, &opened->m_SavedInputSpeed) != 0)
        opened->m_SavedOutputSpeed = 0;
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
    // Also while we hold the port, the lines stay where the boot lines put them, should the program
    // end without its close.
    mode.c_cflag &= ~KernelMovesLines;
    mode.c_cflag |= CLOCAL | CREAD;
    // With O_NONBLOCK a read of an empty queue then fails with EAGAIN, and 0 means the port hung up.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    static_assert(Bridge::BoardBaudRate == 115200, "the board's rate is a fixed termios rate");
    ::cfsetispeed(&mode, B115200);
    ::cfsetospeed(&mode, B115200);
    applyLineControl(Bridge::LineControl8N1, &mode.c_cflag);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
        *call = "tcsetattr";
        return errno;
    }
    opened->m_Reception = std::make_unique<TtyReception>(fd, path, opened->m_Gone);
    const int result = opened->m_Reception->start(call);
    if (result != 0)
        return result;
    *port = std::move(opened);
    return 0;
}

TtyPort::~TtyPort()
{
    if (m_Reception)
        m_Reception->stop();
    if (m_Restore && !m_Gone) {
        drain();
        restoreMode();
    }
    if (m_Exclusive)
        ::ioctl(m_Fd, TIOCNXCL);
    // Closing lets go of the lock too.
    ::close(m_Fd);
}

void TtyPort::drain()
{
    // The kernel's tcdrain waits without a limit; the queue is watched instead, and what has not left
    // in time is dropped, so nothing is left for the close to wait for.
    int queued = 0;
    if (::ioctl(m_Fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        QDeadlineTimer deadline(qMin(writeTimeoutMs(quint32(queued)), DrainLimitMs));
        while (::ioctl(m_Fd, TIOCOUTQ, &queued) == 0 && queued > 0 && !deadline.hasExpired())
            QThread::msleep(DrainPollMs);
    }
    ::tcflush(m_Fd, TCOFLUSH);
}

void TtyPort::restoreMode()
{
    // The mode the port had, but for what would have the kernel send bytes to the board while it still
    // sends (the echo of its own output) or move the boot lines at the close.
    termios mode = m_Saved;
    mode.c_lflag &= ~KernelSendsLocal;
    mode.c_iflag &= ~KernelSendsInput;
    mode.c_cflag &= ~KernelMovesLines;
    // B0 would lower DTR and RTS: the port keeps the rate it has.
    const bool hangUpRate = ::cfgetospeed(&m_Saved) == B0;
    termios current{};
    if (hangUpRate && ::tcgetattr(m_Fd, &current) == 0) {
        ::cfsetispeed(&mode, ::cfgetispeed(&current));
        ::cfsetospeed(&mode, ::cfgetospeed(&current));
    }
    if (::tcsetattr(m_Fd, TCSANOW, &mode) != 0)
        return;
    // glibc's termios takes only the fixed rates; a port that ran at another one (BOTHER, which glibc
    // does not name) gets it back through termios2.
    if ((m_Saved.c_cflag & CBAUD) == CBAUDEX && m_SavedOutputSpeed != 0)
        setTtySpeeds(m_Fd, m_SavedOutputSpeed, m_SavedInputSpeed);
}

Bridge::Status TtyPort::failed(int error, Bridge::Status otherwise)
{
    if (portGone(error))
        m_Gone = true;
    return portStatusOf(error, otherwise);
}

Bridge::Status TtyPort::receiveQueue(quint32 *length)
{
    *length = m_Reception->available();
    return Bridge::Success;
}

Bridge::Status TtyPort::awaitInput(quint32 timeoutUs)
{
    m_Reception->awaitData(timeoutUs);
    return Bridge::Success;
}

Bridge::Status TtyPort::read(quint8 *buffer, quint32 wanted, quint32 *received)
{
    *received = m_Reception->take(buffer, wanted);
    return Bridge::Success;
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
    if (transmit && ::tcflush(m_Fd, TCOFLUSH) != 0)
        return failed(errno, Bridge::SystemErrorCode);
    if (receive) {
        const int result = m_Reception->clear();
        if (result != 0)
            return failed(result, Bridge::SystemErrorCode);
    }
    return Bridge::Success;
}

Bridge::Status TtyPort::currentMode(termios *mode)
{
    return ::tcgetattr(m_Fd, mode) == 0 ? Bridge::Success : failed(errno, Bridge::SystemErrorCode);
}

Bridge::Status TtyPort::setBaudRate(quint32 baudRate)
{
    if (Bridge::baudRateArgument(baudRate) != Bridge::Success)
        return Bridge::InvalidBaudRate;
    // Any rate of the range, not only Linux's fixed ones; the driver sets the nearest its bridge makes.
    const int result = setTtySpeed(m_Fd, baudRate);
    if (result != 0)
        return failed(result, Bridge::SystemErrorCode);
    m_BaudRate = baudRate;
    return Bridge::Success;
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
