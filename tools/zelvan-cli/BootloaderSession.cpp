// Requests and replies of the system bootloader, awaited in the event loop of the thread that made the
// worker: the worker announces received bytes, and a short tick covers bytes announced before the wait.
#include "tools/zelvan-cli/BootloaderSession.h"

#include "platform/StopSignal.h"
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

BootloaderSession::BootloaderSession(KZ_SI_USBXpressDev &worker, const StopSignal *stop, BootEntry entry)
    : m_Worker(worker), m_Stop(stop), m_Entry(entry)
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
        if (!bootLinesDriven(m_Entry)) {
            result = syncByHand();
            continue;
        }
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

// No line is driven: the bootloader is where the user put it. It may have been synced by an earlier run,
// which it answers with a NACK.
BootloaderSession::Result BootloaderSession::syncByHand()
{
    if (m_Worker.setBootloaderFraming(true) < 0)
        return Result::Silent;
    m_Worker.flushBuffers();
    Result result = ack(QByteArray(1, char(Sync)), SyncReplyMs);
    if (result == Result::CommandRefused)
        result = Result::Ok;
    m_Synced = m_Synced || result == Result::Ok;
    return result;
}

BootloaderSession::Result BootloaderSession::getId(quint16 *productId)
{
    const Result result = ack(commandFrame(CmdGetId), CommandReplyMs);
    if (result != Result::Ok)
        return result;
    // The count of ID bytes less one, the ID, and the closing ACK.
    QByteArray reply;
    const Result replied = awaitReply(GetIdReplyLength - 1, CommandReplyMs, &reply);
    if (replied != Result::Ok)
        return replied;
    if (quint8(reply.at(0)) != 1 || quint8(reply.at(3)) != Ack)
        return Result::Silent;
    *productId = quint16(quint8(reply.at(1)) << 8 | quint8(reply.at(2)));
    return Result::Ok;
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
    if (!bootLinesDriven(m_Entry)) {
        if (!m_Synced || m_Ending != Ending::Open || !m_Worker.isOpen())
            return;
        m_Ending = m_Entry == BootEntry::ByHandThenGo ? go() : Ending::LeftInBootloader;
        // The firmware speaks 8N1.
        m_Worker.setBootloaderFraming(false);
        return;
    }
    if (!m_Boot0Held)
        return;
    m_Boot0Held = false;
    if (m_Worker.isOpen()) {
        m_Worker.SetBootModeZelvan(false);
        m_Ending = Ending::Restarted;
    }
}

QString BootloaderSession::linesFailure() const
{
    return m_Worker.bootLinesFailure();
}

BootloaderSession::Ending BootloaderSession::go()
{
    dropWaiting();
    const QByteArray command = commandFrame(CmdGo);
    if (m_Worker.sendData(command.constData(), quint16(command.size())) != 1 ||
        awaitAck(CommandReplyMs) != Result::Ok)
        return Ending::GoUnanswered;
    const QByteArray address = addressFrame(FlashBase);
    if (m_Worker.sendData(address.constData(), quint16(address.size())) != 1 ||
        awaitAck(CommandReplyMs) != Result::Ok)
        return Ending::GoUnanswered;
    return Ending::StartedByGo;
}

BootloaderSession::Result BootloaderSession::ack(const QByteArray &bytes, int replyMs)
{
    if (m_Stop && m_Stop->received())
        return Result::Stopped;
    dropWaiting();
    if (!m_Worker.isOpen())
        return Result::Gone;
    if (m_Worker.sendData(bytes.constData(), quint16(bytes.size())) != 1) {
        // A send fails on a board that has left the bus, which the worker closes at once when the
        // write's bus error tells, or finds on its next passes.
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
