// One serial port opened through the kernel's driver: held exclusively, in raw mode, never blocking.
#pragma once

#include "serial/ModemLines.h"
#include "tty/TtyReception.h"
#include "usb/bridge/BridgeDefs.h"

#include <QString>
#include <atomic>
#include <memory>
#include <termios.h>

// Calls come from one thread at a time (the bridge layer serialises them per handle). Once a call has
// found the port gone (unplugged, hung up), isGone() tells so and the back end answers every later call
// with DeviceIoFailed. A thread of the port's own reads what arrives into a host buffer (TtyReception).
// Destroying the port lets queued output leave for a bounded time, then restores the termios it had
// before the open without what would make the kernel send bytes or move DTR/RTS (echo, XOFF, hang-up
// at close, RTS as flow control), and lets the port go: the lines stay where the boot lines left them.
class TtyPort final : public ModemLines
{
public:
    // 0, or the errno of the failed call with its name in *call. EWOULDBLOCK (from flock) or EBUSY
    // (from the open of a port another program holds with TIOCEXCL) means busy. A port that another
    // program is found to hold before the open (the open would move its RTS and DTR) gives EBUSY with
    // the holder in *holder ("lock (flock) of process 1234 (picocom)"), else *holder is left empty. The
    // port starts at 115200 baud 8N1 without flow control.
    static int open(const QString &path, std::unique_ptr<TtyPort> *port, const char **call, QString *holder);

    ~TtyPort() override;
    TtyPort(const TtyPort &) = delete;
    TtyPort &operator=(const TtyPort &) = delete;

    bool isGone() const { return m_Gone; }

    Bridge::Status receiveQueue(quint32 *length);
    // Sleeps until the reception holds bytes, the port is gone or timeoutUs have passed. May run beside
    // the other calls (a modem-line change from another thread), never across the port's destruction.
    Bridge::Status awaitInput(quint32 timeoutUs);
    // What the reception holds now, at most `wanted` bytes; 0 when nothing is.
    Bridge::Status read(quint8 *buffer, quint32 wanted, quint32 *received);
    // Waits for room in the driver's queue no longer than the bytes' wire time twice over plus
    // WriteTimeoutBaseMs; WriteTimedOut when that passes.
    Bridge::Status write(const quint8 *bytes, quint32 length, quint32 *written);
    Bridge::Status flush(bool transmit, bool receive);
    Bridge::Status setBaudRate(quint32 baudRate);
    Bridge::Status setLineControl(quint16 lineControl);

    int modemLines(int *bits) override;
    int assertModemLines(int bits) override;
    int releaseModemLines(int bits) override;

    static constexpr int WriteTimeoutBaseMs = 200;

private:
    explicit TtyPort(int fd) : m_Fd(fd) {}
    // The status of a failed call's errno; marks the port gone where the errno says so.
    Bridge::Status failed(int error, Bridge::Status otherwise);
    Bridge::Status currentMode(termios *mode);
    void drain();
    void restoreMode();
    int writeTimeoutMs(quint32 length) const;

    int m_Fd;
    termios m_Saved{};
    quint32 m_SavedOutputSpeed = 0; // 0 where the port's rates could not be read
    quint32 m_SavedInputSpeed = 0;
    bool m_Restore = false;
    // Set by this object: a failed open must not clear another program's TIOCEXCL.
    bool m_Exclusive = false;
    std::atomic<bool> m_Gone{false}; // set by the worker's calls, read by the bridge's other callers
    bool m_PseudoTerminal = false;
    quint32 m_BaudRate = Bridge::BoardBaudRate;
    std::unique_ptr<TtyReception> m_Reception; // declared last: stopped before the rest goes
};
