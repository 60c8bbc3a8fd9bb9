// One serial port opened through the kernel's driver: held exclusively, in raw mode, never blocking.
#pragma once

#include "tty/ModemLines.h"
#include "usb/bridge/BridgeDefs.h"

#include <QString>
#include <atomic>
#include <memory>
#include <termios.h>

// Calls come from one thread at a time (the bridge layer serialises them per handle). Once a call has
// found the port gone (unplugged, hung up), isGone() tells so and the back end answers every later call
// with DeviceIoFailed. Destroying the port restores the termios it had before the open and lets it go.
class TtyPort final : public ModemLines
{
public:
    // 0, or the errno of the failed call with its name in *call. EWOULDBLOCK (from flock) or EBUSY
    // (from the open of a port another program holds with TIOCEXCL) means busy. The port starts at
    // 115200 baud 8N1 without flow control.
    static int open(const QString &path, std::unique_ptr<TtyPort> *port, const char **call);

    ~TtyPort() override;
    TtyPort(const TtyPort &) = delete;
    TtyPort &operator=(const TtyPort &) = delete;

    bool isGone() const { return m_Gone; }

    Bridge::Status receiveQueue(quint32 *length);
    // Sleeps in poll(2) until input waits or timeoutUs have passed; a hang-up shows as input, which the
    // next read finds to be the end. May run beside the other calls (a modem-line change from another
    // thread), never across the port's destruction.
    Bridge::Status awaitInput(quint32 timeoutUs);
    // What is queued now, at most `wanted` bytes; 0 when nothing is.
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
    Bridge::Status applyMode(const termios &mode);
    int writeTimeoutMs(quint32 length) const;

    int m_Fd;
    termios m_Saved{};
    bool m_Restore = false;
    // Set by this object: a failed open must not clear another program's TIOCEXCL.
    bool m_Exclusive = false;
    std::atomic<bool> m_Gone{false}; // set by the worker's calls, read by the bridge's other callers
    bool m_PseudoTerminal = false;
    quint32 m_BaudRate = Bridge::BoardBaudRate;
};
