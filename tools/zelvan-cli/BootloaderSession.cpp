// Requests and replies of the system bootloader, awaited in the event loop of the thread that made the
// worker: the worker announces received bytes, and a short tick covers bytes announced before the wait.
#include "tools/zelvan-cli/BootloaderSession.h"

#include "app/StopSignal.h"
#include "firmware/BootloaderProtocol.h"
#include "tools/zelvan-cli/EventWait.h"
#include "tools/zelvan-cli/WaitingBytes.h"
#include "usb/ConsoleDataType.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

using namespace BootloaderProtocol;

namespace {

constexpr int TickMs = 5;

// A NACK to a frame after the command refuses that frame, not the command.
BootloaderSession::Result frameResult(BootloaderSession::Result result)
{
    using Result = BootloaderSession::Result;
    return result == Result::CommandRefused ? Result::Refused : result;
}

} // namespace

BootloaderSession::BootloaderSession(KZ_SI_USBXpressDev &worker, const StopSignal *stop)
    : m_Worker(worker), m_Stop(stop)
{
}

BootloaderSession::~BootloaderSession()
{
    leave();
}

BootloaderSession::Result BootloaderSession::enter()
{
    Result result = Result::Silent;
    for (int attempt = 0; attempt <= Retries && result == Result::Silent; ++attempt) {
        if (m_Stop && m_Stop->received())
            return Result::Stopped;
        if (!m_Worker.isOpen())
            return Result::Gone;
        // The restart silences the firmware; what it said before is flushed with the bridge's queues.
        // A bridge that cannot drive the lines leaves the chip where it was: no sync can follow.
        if (!m_Worker.SetBootModeZelvan(true).isEmpty())
            return Result::LinesNotDriven;
        m_Boot0Held = true;
        m_Worker.flushBuffers();
        result = ack(QByteArray(1, char(Sync)), SyncReplyMs);
        // A NACK to the sync byte comes from a bootloader that was synced already, not from one fresh
        // from reset.
        if (result == Result::CommandRefused)
            result = Result::Silent;
    }
    return result;
}

BootloaderSession::Result BootloaderSession::readMemory(quint32 address, int length, QByteArray *data)
{
    Result result = ack(commandFrame(CmdReadMemory), CommandReplyMs);
    if (result != Result::Ok)
        return result;
    result = ack(addressFrame(address), CommandReplyMs);
    if (result != Result::Ok)
        return frameResult(result);
    const quint8 lastIndex = quint8(length - 1);
    // The ACK and the bytes come in one reply.
    result = ack(QByteArray(1, char(lastIndex)) + char(complement(lastIndex)), BlockReplyMs);
    if (result != Result::Ok)
        return frameResult(result);
    return awaitReply(length, BlockReplyMs, data);
}

BootloaderSession::Result BootloaderSession::changeProtection(quint8 command)
{
    Result result = ack(commandFrame(command), CommandReplyMs);
    if (result != Result::Ok)
        return result;
    result = awaitAck(ProtectionReplyMs);
    if (result != Result::Ok)
        return frameResult(result);
    // The chip resets behind its ACK and runs its firmware, whose first words are no reply to anything.
    QThread::msleep(ResetSettleMs);
    dropWaiting();
    return Result::Ok;
}

void BootloaderSession::leave()
{
    if (!m_Boot0Held)
        return;
    m_Boot0Held = false;
    if (m_Worker.isOpen())
        m_Worker.SetBootModeZelvan(false);
}

BootloaderSession::Result BootloaderSession::ack(const QByteArray &bytes, int replyMs)
{
    if (m_Stop && m_Stop->received())
        return Result::Stopped;
    dropWaiting();
    if (!m_Worker.isOpen())
        return Result::Gone;
    if (m_Worker.sendData(bytes.constData(), quint16(bytes.size())) != 1) {
        // A send fails on a board that has left the bus, which the worker finds on its next passes.
        const bool gone = waitUntil([this] { return !m_Worker.isOpen(); }, CommandReplyMs);
        return gone ? Result::Gone : Result::Silent;
    }
    return awaitAck(replyMs);
}

BootloaderSession::Result BootloaderSession::awaitAck(int replyMs)
{
    QByteArray reply;
    const Result result = awaitReply(1, replyMs, &reply);
    if (result != Result::Ok)
        return result;
    if (quint8(reply.at(0)) == Ack)
        return Result::Ok;
    return quint8(reply.at(0)) == Nack ? Result::CommandRefused : Result::Silent;
}

BootloaderSession::Result BootloaderSession::awaitReply(int length, int replyMs, QByteArray *reply)
{
    const QDeadlineTimer deadline(replyMs);
    QEventLoop loop;
    QObject::connect(&m_Worker, &KZ_SI_USBXpressDev::SIGNAL_newDataAvailable, &loop, &QEventLoop::quit);
    QObject::connect(&m_Worker, &KZ_SI_USBXpressDev::SIGNAL_connectionClosed, &loop, &QEventLoop::quit);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start(TickMs);
    for (;;) {
        m_Received += takeWaiting(m_Worker, ConsoleDataType::Received);
        if (m_Received.size() >= length) {
            *reply = m_Received.left(length);
            m_Received.remove(0, length);
            return Result::Ok;
        }
        if (!m_Worker.isOpen())
            return Result::Gone;
        if (deadline.hasExpired())
            return Result::Silent;
        loop.exec();
    }
}

void BootloaderSession::dropWaiting()
{
    m_Received.clear();
    takeWaiting(m_Worker, ConsoleDataType::Received);
}
