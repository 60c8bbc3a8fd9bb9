// Opening, transfers and settings of a COM port through Win32.
#include "com/windows/ComPort.h"

#include "com/ComState.h"
#include "serial/PortErrors.h"

#include <QDeadlineTimer>
#include <QThread>
#include <limits>

namespace {

// Start, data, parity and stop bits at most.
constexpr int MaxBitsPerByte = 12;
// Longest wait at close for queued bytes to leave: closing must not hold the window's thread.
constexpr int DrainLimitMs = 1000;
constexpr int DrainPollMs = 5;
// The driver's queues asked for; the driver may keep others.
constexpr DWORD InQueue = 65536;
constexpr DWORD OutQueue = 4096;

// Wine's ntdll exports its version; Windows' does not.
bool runsUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

} // namespace

int ComPort::open(const QString &name, std::unique_ptr<ComChannel> *port, QString *call)
{
    const QString path = QStringLiteral("\\\\.\\") + name;
    // No sharing: a port another program holds answers ERROR_ACCESS_DENIED.
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *call = QStringLiteral("CreateFile");
        return int(GetLastError());
    }
    std::unique_ptr<ComPort> opened(new ComPort(handle, name));
    opened->m_Written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!opened->m_Written) {
        *call = QStringLiteral("CreateEvent");
        return int(GetLastError());
    }
    SetupComm(handle, InQueue, OutQueue);
    DCB state{};
    state.DCBlength = sizeof state;
    if (!GetCommState(handle, &state)) {
        *call = QStringLiteral("GetCommState");
        return int(GetLastError());
    }
    // RTS and DTR raised, as a tty's open leaves them; the back end's boot lines set them next.
    setComRate(&state, opened->m_BaudRate, ModemLines::Rts | ModemLines::Dtr);
    setComFrame(&state, Bridge::LineControl8N1);
    if (!SetCommState(handle, &state)) {
        *call = QStringLiteral("SetCommState");
        return int(GetLastError());
    }
    // Reads return at once with what the driver holds; writes are bounded by their own wait, which
    // cancels them.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(handle, &timeouts)) {
        *call = QStringLiteral("SetCommTimeouts");
        return int(GetLastError());
    }
    opened->m_Reception = std::make_unique<ComReception>(handle, name, opened->m_Gone);
    const int result = opened->m_Reception->start();
    if (result != 0) {
        *call = QStringLiteral("SetCommMask");
        return result;
    }
    *port = std::move(opened);
    return 0;
}

ComPort::~ComPort()
{
    if (m_Reception)
        m_Reception->stop();
    if (!m_Gone)
        drain();
    if (m_Written)
        CloseHandle(m_Written);
    CloseHandle(m_Handle);
}

void ComPort::drain()
{
    // FlushFileBuffers waits without a limit (for ever under flow control); the queue is watched instead.
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(m_Handle, &errors, &status) && status.cbOutQue > 0) {
        QDeadlineTimer deadline(qMin(writeTimeoutMs(status.cbOutQue), DrainLimitMs));
        while (ClearCommError(m_Handle, &errors, &status) && status.cbOutQue > 0 && !deadline.hasExpired())
            QThread::msleep(DrainPollMs);
    }
    PurgeComm(m_Handle, PURGE_TXABORT | PURGE_TXCLEAR);
}

Bridge::Status ComPort::failed(int error, Bridge::Status otherwise)
{
    if (portGone(error))
        m_Gone = true;
    return portStatusOf(error, otherwise);
}

Bridge::Status ComPort::receiveQueue(quint32 *length)
{
    *length = m_Reception->available();
    return Bridge::Success;
}

Bridge::Status ComPort::awaitInput(quint32 timeoutUs)
{
    m_Reception->awaitData(timeoutUs);
    return Bridge::Success;
}

Bridge::Status ComPort::read(quint8 *buffer, quint32 wanted, quint32 *received)
{
    *received = m_Reception->take(buffer, wanted);
    return Bridge::Success;
}

int ComPort::writeTimeoutMs(quint32 length) const
{
    const qint64 wireMs = (qint64(length) * MaxBitsPerByte * 1000 + m_BaudRate - 1) / m_BaudRate;
    return int(qMin<qint64>(WriteTimeoutBaseMs + 2 * wireMs, std::numeric_limits<int>::max()));
}

Bridge::Status ComPort::write(const quint8 *bytes, quint32 length, quint32 *written)
{
    *written = 0;
    OVERLAPPED pending{};
    pending.hEvent = m_Written;
    ResetEvent(m_Written);
    DWORD count = 0;
    if (!WriteFile(m_Handle, bytes, length, nullptr, &pending)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // A write the port refuses outright: an adapter pulled out answers so.
            m_Gone = true;
            return portStatusOf(int(error), Bridge::DeviceIoFailed);
        }
        if (WaitForSingleObject(m_Written, DWORD(writeTimeoutMs(length))) != WAIT_OBJECT_0) {
            CancelIoEx(m_Handle, &pending);
            GetOverlappedResult(m_Handle, &pending, &count, TRUE);
            *written = count;
            return Bridge::WriteTimedOut;
        }
    }
    if (!GetOverlappedResult(m_Handle, &pending, &count, FALSE)) {
        m_Gone = true;
        return portStatusOf(int(GetLastError()), Bridge::DeviceIoFailed);
    }
    *written = count;
    return count == length ? Bridge::Success : Bridge::WriteTimedOut;
}

Bridge::Status ComPort::flush(bool transmit, bool receive)
{
    if (transmit && !PurgeComm(m_Handle, PURGE_TXABORT | PURGE_TXCLEAR))
        return failed(int(GetLastError()), Bridge::SystemErrorCode);
    if (receive) {
        const int result = m_Reception->clear();
        if (result != 0)
            return failed(result, Bridge::SystemErrorCode);
    }
    return Bridge::Success;
}

template <typename Change> Bridge::Status ComPort::changeState(Change change)
{
    DCB state{};
    state.DCBlength = sizeof state;
    if (!GetCommState(m_Handle, &state))
        return failed(int(GetLastError()), Bridge::SystemErrorCode);
    if (!change(&state))
        return Bridge::InvalidParameter;
    if (!SetCommState(m_Handle, &state))
        return failed(int(GetLastError()), Bridge::SystemErrorCode);
    return Bridge::Success;
}

Bridge::Status ComPort::setBaudRate(quint32 baudRate)
{
    const Bridge::Status status = changeState([&](DCB *state) {
        setComRate(state, baudRate, m_Lines.raised());
        return true;
    });
    if (status == Bridge::Success)
        m_BaudRate = baudRate;
    return status;
}

Bridge::Status ComPort::setLineControl(quint16 lineControl)
{
    const auto frame = [&](DCB *state) {
        setComRate(state, m_BaudRate, m_Lines.raised());
        return setComFrame(state, lineControl);
    };
    const Bridge::Status status = changeState(frame);
    if (status != Bridge::SystemErrorCode || GetLastError() != ERROR_INVALID_PARAMETER || !runsUnderWine())
        return status;
    // Wine carries a COM port on a Linux tty, and a pseudo-terminal's takes no parity (EINVAL, as the tty
    // back end meets on Linux): the bytes pass unchanged, as they would with the frame set on both ends.
    return changeState([&](DCB *state) {
        if (!frame(state))
            return false;
        state->Parity = NOPARITY;
        state->fParity = FALSE;
        return true;
    });
}

int ComPort::escape(unsigned function)
{
    if (EscapeCommFunction(m_Handle, function))
        return 0;
    const int error = int(GetLastError());
    // The boot lines' status says so too; the port's other calls must not wait to find out.
    if (portGone(error))
        m_Gone = true;
    return error;
}

int ComPort::modemStatus()
{
    DWORD status = 0;
    return GetCommModemStatus(m_Handle, &status) ? 0 : int(GetLastError());
}
