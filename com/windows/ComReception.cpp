// The reading thread and the host buffer it fills.
#include "com/windows/ComReception.h"

#include "app/log/Log.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QScopeGuard>

namespace {

constexpr DWORD ChunkSize = 4096;
// How long the thread waits for an arrival before it looks at the port's errors again.
constexpr DWORD ArrivalWaitMs = 100;

} // namespace

ComReception::ComReception(HANDLE port, const QString &name, std::atomic<bool> &gone)
    : m_Port(port), m_Name(name), m_Gone(gone)
{
}

ComReception::~ComReception()
{
    stop();
    if (m_Stop)
        CloseHandle(m_Stop);
    if (m_Purge)
        CloseHandle(m_Purge);
}

int ComReception::start()
{
    if (!SetCommMask(m_Port, EV_RXCHAR))
        return int(GetLastError());
    m_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_Stop)
        return int(GetLastError());
    m_Purge = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_Purge)
        return int(GetLastError());
    m_Thread = std::thread([this] { run(); });
    return 0;
}

void ComReception::stop()
{
    if (!m_Thread.joinable())
        return;
    SetEvent(m_Stop);
    m_Thread.join();
}

void ComReception::run()
{
    // A waiter must not sleep on after the thread, which alone brings bytes, has ended.
    const auto wakeWaiters = qScopeGuard([this] {
        QMutexLocker lock(&m_Lock);
        m_Ended = true;
        m_Arrived.wakeAll();
        m_Purged.wakeAll();
    });
    OVERLAPPED pending{};
    pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pending.hEvent) {
        m_Gone = true;
        return;
    }
    const auto closeEvent = qScopeGuard([&pending] { CloseHandle(pending.hEvent); });
    char chunk[ChunkSize];
    do {
        if (WaitForSingleObject(m_Purge, 0) == WAIT_OBJECT_0)
            purge();
    } while (readChunk(&pending, chunk, ChunkSize));
}

void ComReception::purge()
{
    quint64 asked;
    {
        // A request made after this is signalled anew and served by the next round.
        QMutexLocker lock(&m_Lock);
        asked = m_PurgesAsked;
        ResetEvent(m_Purge);
    }
    const int error = PurgeComm(m_Port, PURGE_RXCLEAR) ? 0 : int(GetLastError());
    QMutexLocker lock(&m_Lock);
    // Bytes kept since the request arrived before the purge.
    m_Buffer.clear();
    m_PurgeError = error;
    m_PurgesDone = asked;
    m_Purged.wakeAll();
}

bool ComReception::complete(OVERLAPPED *pending, BOOL started, DWORD *count, bool *interrupted)
{
    *count = 0;
    *interrupted = false;
    if (!started) {
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        const HANDLE events[3] = {pending->hEvent, m_Stop, m_Purge};
        const DWORD woken = WaitForMultipleObjects(3, events, FALSE, ArrivalWaitMs);
        if (woken != WAIT_OBJECT_0) {
            *interrupted = woken == WAIT_OBJECT_0 + 1 || woken == WAIT_OBJECT_0 + 2;
            CancelIoEx(m_Port, pending);
            GetOverlappedResult(m_Port, pending, count, TRUE);
            return true;
        }
    }
    if (GetOverlappedResult(m_Port, pending, count, FALSE))
        return true;
    // A SetCommState of the worker's ends a pending WaitCommEvent so (Wine's too); whether the port
    // still answers is told by its error flags next.
    return GetLastError() == ERROR_OPERATION_ABORTED;
}

bool ComReception::readChunk(OVERLAPPED *pending, char *chunk, DWORD size)
{
    // The read takes what the driver holds and returns at once (ReadIntervalTimeout MAXDWORD); with
    // nothing there, the thread waits for the driver's EV_RXCHAR. A pending read that is to return on
    // the first byte (MAXDWORD, MAXDWORD, a constant) would do in one call, but Wine completes such a read
    // only once its buffer is full. Even the read that is to return at once stays pending under Wine
    // while nothing waits, until a byte comes.
    DWORD count = 0;
    bool interrupted = false;
    ResetEvent(pending->hEvent);
    if (!complete(pending, ReadFile(m_Port, chunk, size, nullptr, pending), &count, &interrupted)) {
        // A read the port refuses: an adapter pulled out answers so.
        m_Gone = !stopping();
        return false;
    }
    if (interrupted)
        return !stopping();
    if (count == 0) {
        DWORD events = 0;
        ResetEvent(pending->hEvent);
        if (!complete(pending, WaitCommEvent(m_Port, &events, pending), &count, &interrupted)) {
            m_Gone = !stopping();
            return false;
        }
        if (interrupted)
            return !stopping();
    }
    // The driver's error flags also tell whether the port still answers at all: an unplugged adapter
    // may bring nothing and no error to the read.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(m_Port, &errors, &status)) {
        m_Gone = true;
        return false;
    }
    QMutexLocker lock(&m_Lock);
    m_DriverLosses += (errors & (CE_OVERRUN | CE_RXOVER)) ? 1 : 0;
    if (count > 0) {
        const int kept = m_Buffer.append(chunk, int(count));
        m_Dropped += quint64(int(count) - kept);
        if (kept > 0)
            m_Arrived.wakeAll();
    }
    return true;
}

void ComReception::awaitData(quint32 timeoutUs)
{
    const QDeadlineTimer deadline =
        QDeadlineTimer::addNSecs(QDeadlineTimer::current(Qt::PreciseTimer), qint64(timeoutUs) * 1000);
    QMutexLocker lock(&m_Lock);
    while (m_Buffer.isEmpty() && !m_Ended) {
        if (!m_Arrived.wait(&m_Lock, deadline))
            return;
    }
}

void ComReception::reportLosses()
{
    if (m_Dropped != 0) {
        LogError("ComBridge::read",
                 "%s: the host buffer of %d bytes was full; %llu received bytes were dropped",
                 qUtf8Printable(m_Name), HostBufferSize, static_cast<unsigned long long>(m_Dropped));
        m_Dropped = 0;
    }
    if (m_DriverLosses != 0) {
        LogError("ComBridge::read",
                 "%s: the serial driver reported %llu overruns; received bytes were lost before they reached "
                 "the host buffer",
                 qUtf8Printable(m_Name), static_cast<unsigned long long>(m_DriverLosses));
        m_DriverLosses = 0;
    }
}

quint32 ComReception::available()
{
    QMutexLocker lock(&m_Lock);
    reportLosses();
    return m_Buffer.size();
}

quint32 ComReception::take(quint8 *buffer, quint32 wanted)
{
    QMutexLocker lock(&m_Lock);
    reportLosses();
    return m_Buffer.take(buffer, wanted);
}

int ComReception::clear()
{
    QMutexLocker lock(&m_Lock);
    m_Buffer.clear();
    if (m_Ended)
        return PurgeComm(m_Port, PURGE_RXCLEAR) ? 0 : int(GetLastError());
    const quint64 asked = ++m_PurgesAsked;
    SetEvent(m_Purge);
    const QDeadlineTimer deadline(PurgeWaitMs);
    while (m_PurgesDone < asked && !m_Ended) {
        if (!m_Purged.wait(&m_Lock, deadline))
            return ERROR_TIMEOUT;
    }
    if (m_PurgesDone >= asked)
        return m_PurgeError;
    // The thread has ended (the port is gone): the purge's own answer says what is left of the port.
    return PurgeComm(m_Port, PURGE_RXCLEAR) ? 0 : int(GetLastError());
}
