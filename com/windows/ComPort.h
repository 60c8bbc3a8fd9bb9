// One COM port opened through Win32: held exclusively, overlapped, its reading on a thread of its own.
#pragma once

#include "com/ComChannel.h"
#include "com/EscapeModemLines.h"
#include "com/windows/ComReception.h"

#include <QString>
#include <atomic>
#include <memory>
#include <windows.h>

// See ComChannel. Writes are overlapped and cancelled when their time is up. Destroying the port lets
// queued output leave for at most a second, then purges it and closes the handle; the lines are left
// where the boot lines put them as far as Win32 can (what a driver does with RTS and DTR at CloseHandle
// is the driver's).
class ComPort final : public ComChannel, private ComLineCalls
{
public:
    // 0, or the GetLastError() of the failed call with its name in *call. ERROR_ACCESS_DENIED from
    // CreateFile means that another program holds the port.
    static int open(const QString &name, std::unique_ptr<ComChannel> *port, QString *call);

    ~ComPort() override;
    ComPort(const ComPort &) = delete;
    ComPort &operator=(const ComPort &) = delete;

    bool isGone() const override { return m_Gone; }
    Bridge::Status receiveQueue(quint32 *length) override;
    Bridge::Status awaitInput(quint32 timeoutUs) override;
    Bridge::Status read(quint8 *buffer, quint32 wanted, quint32 *received) override;
    Bridge::Status write(const quint8 *bytes, quint32 length, quint32 *written) override;
    Bridge::Status flush(bool transmit, bool receive) override;
    Bridge::Status setBaudRate(quint32 baudRate) override;
    Bridge::Status setLineControl(quint16 lineControl) override;

    int modemLines(int *bits) override { return m_Lines.modemLines(bits); }
    int assertModemLines(int bits) override { return m_Lines.assertModemLines(bits); }
    int releaseModemLines(int bits) override { return m_Lines.releaseModemLines(bits); }

    static constexpr int WriteTimeoutBaseMs = 200;

private:
    ComPort(HANDLE handle, const QString &name) : m_Handle(handle), m_Name(name) {}
    int escape(unsigned function) override;
    int modemStatus() override;
    // The status of a failed call's error; marks the port gone where the error says so.
    Bridge::Status failed(int error, Bridge::Status otherwise);
    template <typename Change> Bridge::Status changeState(Change change);
    int writeTimeoutMs(quint32 length) const;
    void drain();

    const HANDLE m_Handle;
    const QString m_Name;
    HANDLE m_Written = nullptr; // the event of the overlapped writes
    EscapeModemLines m_Lines{*this};
    std::atomic<bool> m_Gone{false};
    quint32 m_BaudRate = Bridge::BoardBaudRate;
    std::unique_ptr<ComReception> m_Reception; // declared last: stopped before the rest goes
};
