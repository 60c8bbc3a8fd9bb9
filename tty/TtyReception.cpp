// The reading thread and the host buffer it fills.
#include "tty/TtyReception.h"

#include "app/log/Log.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QScopeGuard>
#include <cerrno>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int ChunkSize = 4096;

bool kernelCounters(int fd, serial_icounter_struct *counters)
{
    *counters = {};
    return ::ioctl(fd, TIOCGICOUNT, counters) == 0;
}

} // namespace

TtyReception::TtyReception(int fd, const QString &path, std::atomic<bool> &gone)
    : m_Fd(fd), m_Path(path), m_Gone(gone)
{
}

TtyReception::~TtyReception()
{
    stop();
    if (m_Wake >= 0)
        ::close(m_Wake);
}

int TtyReception::start(const char **call)
{
    m_Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_Wake < 0) {
        *call = "eventfd";
        return errno;
    }
    serial_icounter_struct counters;
    m_Counters = kernelCounters(m_Fd, &counters);
    m_Overruns = counters.overrun;
    m_BufferOverruns = counters.buf_overrun;
    m_Thread = std::thread([this] { run(); });
    return 0;
}

void TtyReception::stop()
{
    if (!m_Thread.joinable())
        return;
    const quint64 one = 1;
    while (::write(m_Wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_Thread.join();
}

void TtyReception::run()
{
    // A waiter must not sleep on after the thread, which alone brings bytes, has ended.
    const auto wakeWaiters = qScopeGuard([this] {
        QMutexLocker lock(&m_Lock);
        m_Ended = true;
        m_Arrived.wakeAll();
    });
    char chunk[ChunkSize];
    pollfd watched[2] = {{m_Fd, POLLIN, 0}, {m_Wake, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (watched[1].revents & POLLIN))
            return;
        if (watched[0].revents & POLLNVAL)
            return;
        // Read and kept in one locked step (the read does not wait: the port is non-blocking), so that a
        // flush falls wholly before or after it: bytes read before it go with the buffer, and none read
        // after it can be taken for older ones, as the answer to the worker's next request would be.
        QMutexLocker lock(&m_Lock);
        const ssize_t count = ::read(m_Fd, chunk, sizeof chunk);
        const int readError = errno;
        if (count > 0) {
            append(chunk, int(count));
            continue;
        }
        lock.unlock();
        // End of file on a terminal: the driver hung the port up, as it does when the device goes; so
        // does a hang-up that leaves nothing to read. A port that cannot be read any more is lost
        // rather than silent.
        const bool hungUp = (watched[0].revents & (POLLHUP | POLLERR)) != 0;
        if (count == 0 || hungUp || (readError != EAGAIN && readError != EWOULDBLOCK && readError != EINTR)) {
            m_Gone = true;
            return;
        }
    }
}

void TtyReception::append(const char *bytes, int count)
{
    const int kept = m_Buffer.append(bytes, count);
    m_Dropped += quint64(count - kept);
    if (kept > 0)
        m_Arrived.wakeAll();
}

void TtyReception::awaitData(quint32 timeoutUs)
{
    const QDeadlineTimer deadline =
        QDeadlineTimer::addNSecs(QDeadlineTimer::current(Qt::PreciseTimer), qint64(timeoutUs) * 1000);
    QMutexLocker lock(&m_Lock);
    while (m_Buffer.isEmpty() && !m_Ended) {
        if (!m_Arrived.wait(&m_Lock, deadline))
            return;
    }
}

void TtyReception::reportLosses()
{
    if (m_Dropped != 0) {
        LogError("TtyBridge::read",
                 "%s: the host buffer of %d bytes was full; %llu received bytes were dropped",
                 qUtf8Printable(m_Path), HostBufferSize, static_cast<unsigned long long>(m_Dropped));
        m_Dropped = 0;
    }
    serial_icounter_struct counters;
    if (!m_Counters || !kernelCounters(m_Fd, &counters))
        return;
    const qint64 lost =
        qint64(counters.overrun - m_Overruns) + qint64(counters.buf_overrun - m_BufferOverruns);
    m_Overruns = counters.overrun;
    m_BufferOverruns = counters.buf_overrun;
    if (lost > 0)
        LogError("TtyBridge::read",
                 "%s: the serial driver reported %lld overruns; received bytes were lost before they "
                 "reached the host buffer",
                 qUtf8Printable(m_Path), static_cast<long long>(lost));
}

quint32 TtyReception::available()
{
    QMutexLocker lock(&m_Lock);
    reportLosses();
    return m_Buffer.size();
}

quint32 TtyReception::take(quint8 *buffer, quint32 wanted)
{
    QMutexLocker lock(&m_Lock);
    reportLosses();
    return m_Buffer.take(buffer, wanted);
}

int TtyReception::clear()
{
    QMutexLocker lock(&m_Lock);
    m_Buffer.clear();
    return ::tcflush(m_Fd, TCIFLUSH) == 0 ? 0 : errno;
}
