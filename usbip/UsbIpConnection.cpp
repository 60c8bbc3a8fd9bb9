// Serving a simulated CP210x over USB/IP: messages in, the chip's answers out.
#include "usbip/UsbIpConnection.h"

#include "cp210x/UsbResult.h"
#include "sim/SimulatedCp210xChip.h"
#include "sim/SimulatedUsbBus.h"
#include "sim/VirtualDevice.h"
#include "usbip/UsbIpDescriptors.h"
#include "usbip/UsbIpProtocol.h"

#include <QSocketNotifier>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// This is the poll timer's period while bulk transfers wait for the chip.
constexpr int PollIntervalMs = 1;
// This is the number of bytes per recv. readSocket repeats recv until the socket is empty.
constexpr int ReadChunk = 16384;

// Reads a big-endian 32-bit header word. Callers read only after checking that the input holds a
// whole header.
quint32 word(const QByteArray &bytes, int at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

void putWord(QByteArray *bytes, int at, quint32 value)
{
    qToBigEndian<quint32>(value, bytes->data() + at);
}

// Setup-packet fields are little-endian, unlike the USB/IP header words.
quint16 little16(const char *at)
{
    return qFromLittleEndian<quint16>(at);
}

// Non-negative results are byte counts and map to StatusOk. Negative results without their own
// USB/IP status become StatusIo. For example, a result of 12 gives StatusOk, and Timeout gives
// StatusTimeout.
qint32 statusOf(int result)
{
    switch (result) {
    case UsbResult::Pipe:
        return UsbIp::StatusStall;
    case UsbResult::Overflow:
        return UsbIp::StatusOverflow;
    case UsbResult::NoDevice:
        return UsbIp::StatusNoDevice;
    case UsbResult::Timeout:
        return UsbIp::StatusTimeout;
    default:
        return result < 0 ? UsbIp::StatusIo : UsbIp::StatusOk;
    }
}

} // namespace

UsbIpConnection::UsbIpConnection(SimulatedUsbBus &bus, int boardId, int socket, QObject *parent)
    : QObject(parent), m_Bus(bus), m_BoardId(boardId), m_Socket(socket)
{
    // The plug session is recorded once, and every later bus call passes it with the board id.
    m_PlugSession = m_Bus.port(boardId).plugSession;
    m_Notifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(m_Notifier, &QSocketNotifier::activated, this, &UsbIpConnection::readSocket);
    m_Poll.setInterval(PollIntervalMs);
    // The poll timer is not started here: serveQueue starts it when transfers are left waiting and
    // stops it when none are.
    connect(&m_Poll, &QTimer::timeout, this, &UsbIpConnection::serveQueue);
}

UsbIpConnection::~UsbIpConnection()
{
    // Closes without emitting ended.
    close();
}

// Calling close a second time does nothing. The notifier is disabled at once but deleted later,
// because close can run inside readSocket, which the notifier's own signal called.
void UsbIpConnection::close()
{
    m_Poll.stop();
    m_Queued.clear();
    if (m_Notifier) {
        m_Notifier->setEnabled(false);
        m_Notifier->deleteLater();
        m_Notifier = nullptr;
    }
    if (m_Socket >= 0) {
        ::close(m_Socket);
        m_Socket = -1;
    }
}

void UsbIpConnection::end(const QString &reason)
{
    // ended is emitted at most once per connection, carrying the first reason.
    if (!isOpen())
        return;
    close();
    emit ended(reason);
}

void UsbIpConnection::readSocket()
{
    char chunk[ReadChunk];
    for (;;) {
        // MSG_DONTWAIT makes an empty socket return EAGAIN instead of blocking the event loop. The
        // loop stops there.
        const ssize_t got = ::recv(m_Socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            m_Input.append(chunk, int(got));
            // Handled as it comes, so that the input never holds more than one message.
            if (!handleInput())
                return;
            continue;
        }
        if (got == 0) {
            // An empty reason means the peer closed cleanly at a message boundary. Otherwise the
            // reason gives how many bytes of the unfinished message had arrived.
            end(m_Input.isEmpty()
                    ? QString()
                    : QStringLiteral(
                          "the peer closed the connection in the middle of a message (%1 bytes of it "
                          "arrived)")
                          .arg(m_Input.size()));
            return;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN and EWOULDBLOCK only mean that everything has been read. Any other error ends the
        // connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            end(QStringLiteral("reading the connection failed: %1")
                    .arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
}

bool UsbIpConnection::handleInput()
{
    // Whole messages are taken from the front of the input, and a partial one stays for the next
    // chunk. The loop re-checks isOpen because submit, unlink and reply can end the connection.
    while (isOpen() && m_Input.size() >= UsbIp::HeaderSize) {
        const quint32 command = word(m_Input, UsbIp::CommandAt);
        const quint32 seqnum = word(m_Input, UsbIp::SeqnumAt);
        if (command == UsbIp::CmdUnlink) {
            // An unlink carries no payload, so only the header is consumed.
            const quint32 target = word(m_Input, UsbIp::UnlinkSeqnumAt);
            m_Input.remove(0, UsbIp::HeaderSize);
            unlink(seqnum, target);
            continue;
        }
        if (command != UsbIp::CmdSubmit) {
            end(QStringLiteral("the peer sent an unknown command 0x%1 (seqnum %2)")
                    .arg(command, 8, 16, QLatin1Char('0'))
                    .arg(seqnum));
            return false;
        }
        const quint32 direction = word(m_Input, UsbIp::DirectionAt);
        const quint32 endpoint = word(m_Input, UsbIp::EndpointAt);
        const quint32 length = word(m_Input, UsbIp::LengthAt);
        const quint32 packets = word(m_Input, UsbIp::PacketCountAt);
        // Every header field is checked before waiting for the payload, so a bad header ends the
        // connection at once. The length check also bounds how much input a message can make the
        // connection buffer.
        if (direction != UsbIp::DirIn && direction != UsbIp::DirOut) {
            end(QStringLiteral("the peer sent a transfer in no direction (%1, seqnum %2)")
                    .arg(direction)
                    .arg(seqnum));
            return false;
        }
        if (endpoint >= UsbIp::EndpointCount) {
            end(QStringLiteral("the peer named endpoint %1, beyond the 16 a device has (seqnum %2)")
                    .arg(endpoint)
                    .arg(seqnum));
            return false;
        }
        if (length > UsbIp::MaxTransferLength) {
            end(QStringLiteral(
                    "the peer asked for a transfer of %1 bytes, more than the %2 this device takes "
                    "(seqnum %3)")
                    .arg(length)
                    .arg(UsbIp::MaxTransferLength)
                    .arg(seqnum));
            return false;
        }
        // The chip has no isochronous endpoint.
        if (packets != 0 && packets != UsbIp::NotIsochronous) {
            end(QStringLiteral("the peer sent an isochronous transfer (%1 packets, seqnum %2), which this "
                               "device has no endpoint for")
                    .arg(packets)
                    .arg(seqnum));
            return false;
        }
        // Only an OUT submit carries its data. For IN, the length is the size of the buffer to
        // return.
        const int payload = direction == UsbIp::DirOut ? int(length) : 0;
        if (m_Input.size() < UsbIp::HeaderSize + payload)
            return true;
        char setup[UsbIp::SetupSize];
        std::memcpy(setup, m_Input.constData() + UsbIp::SetupAt, sizeof setup);
        QByteArray data = direction == UsbIp::DirOut ? m_Input.mid(UsbIp::HeaderSize, payload)
                                                     : QByteArray(int(length), '\0');
        // The message is removed before submit, because submit may reply or end the connection,
        // and the loop then sees a clean input.
        m_Input.remove(0, UsbIp::HeaderSize + payload);
        submit(seqnum, direction, endpoint, setup, data);
    }
    return isOpen();
}

void UsbIpConnection::submit(quint32 seqnum, quint32 direction, quint32 endpoint, const char *setup,
                             QByteArray payload)
{
    // Endpoint 0 is served at once and answered in the same call. The direction of a control
    // transfer comes from the setup packet's bmRequestType, not from the header. An IN reply
    // carries the first result bytes, and an OUT reply carries only the count.
    if (endpoint == 0) {
        const int result = control(setup, &payload);
        const bool in = quint8(setup[0]) & UsbStandard::DirectionIn;
        if (result < 0)
            reply(UsbIp::RetSubmit, seqnum, statusOf(result));
        else
            reply(UsbIp::RetSubmit, seqnum, UsbIp::StatusOk, in ? payload.left(result) : QByteArray(),
                  result);
        return;
    }
    // The cap counts the new transfer plus the buffers of all queued ones, whether or not they are
    // partly filled.
    qint64 queued = payload.size();
    for (const Transfer &waiting : qAsConst(m_Queued))
        queued += waiting.buffer.size();
    if (queued > UsbIp::MaxQueuedBytes) {
        end(QStringLiteral("the peer queued transfers of more than %1 bytes in all (seqnum %2)")
                .arg(UsbIp::MaxQueuedBytes)
                .arg(seqnum));
        return;
    }
    // The endpoint address gets bit 0x80 for IN, so endpoint 2 IN becomes 0x82, which stepBulk
    // compares with the chip's bulk addresses. moved starts at 0.
    Transfer transfer{seqnum, quint8(endpoint | (direction == UsbIp::DirIn ? 0x80 : 0)), payload, 0};
    m_Queued.append(transfer);
    // The new transfer is served right away, so one the chip can finish now is answered without
    // waiting for the timer.
    serveQueue();
}

void UsbIpConnection::unlink(quint32 seqnum, quint32 target)
{
    for (int i = 0; i < m_Queued.size(); ++i) {
        // The unlinked transfer is removed without any RET_SUBMIT of its own. Only the RET_UNLINK
        // answers for it.
        if (m_Queued.at(i).seqnum == target) {
            // Bytes a half-filled IN transfer took from the chip go with it, as with a real controller
            // that gives back an unlinked URB's data to nobody.
            m_Queued.removeAt(i);
            reply(UsbIp::RetUnlink, seqnum, UsbIp::StatusUnlinked);
            return;
        }
    }
    // Answered already (or never sent): the peer gets its RET_SUBMIT, or has had it.
    reply(UsbIp::RetUnlink, seqnum, UsbIp::StatusOk);
}

void UsbIpConnection::serveQueue()
{
    // Per direction, a transfer waits for the ones before it, as on one endpoint.
    bool inBlocked = false;
    bool outBlocked = false;
    // A Timeout leaves the transfer queued with what it has moved so far, and marks its direction
    // blocked for this pass. Any other result completes it. For example, if IN 5 times out, then
    // IN 6 is skipped, but OUT 7 is still served.
    for (int i = 0; isOpen() && i < m_Queued.size();) {
        Transfer &transfer = m_Queued[i];
        bool &blocked = transfer.endpoint & 0x80 ? inBlocked : outBlocked;
        if (blocked) {
            ++i;
            continue;
        }
        const int result = stepBulk(transfer);
        if (result == UsbResult::Timeout) {
            blocked = true;
            ++i;
            continue;
        }
        // i is not advanced here, because takeAt shifts the next transfer into place i.
        const Transfer done = m_Queued.takeAt(i);
        const bool in = done.endpoint & 0x80;
        // Host bytes are reported only for OUT transfers that moved at least one byte, including
        // ones that ended in an error after a partial move.
        if (!in && done.moved > 0) {
            m_BytesFromHost += quint64(done.moved);
            emit hostBytes(done.buffer.left(done.moved));
        }
        reply(UsbIp::RetSubmit, done.seqnum, statusOf(result),
              in ? done.buffer.left(done.moved) : QByteArray(), done.moved);
    }
    // While IN transfers wait, a host controller fills them as the chip's bytes come: the chip holds its
    // own buffer and their room, whenever this side gets to look.
    int room = 0;
    // For example, two waiting IN transfers of 64 bytes each, one with 10 bytes moved, give a room
    // of 118.
    for (const Transfer &transfer : qAsConst(m_Queued)) {
        if (transfer.endpoint & 0x80)
            room += transfer.buffer.size() - transfer.moved;
    }
    m_Bus.withPort(m_BoardId, m_PlugSession, [room](SimulatedUsbPort &port, VirtualDevice &device, qint64) {
        device.setUsbPart(QLatin1String(port.part->name), port.part->receiveBuffer + room);
        return 0;
    });
    if (isOpen() && !m_Queued.isEmpty()) {
        if (!m_Poll.isActive())
            m_Poll.start();
    } else {
        m_Poll.stop();
    }
}

int UsbIpConnection::stepBulk(Transfer &transfer)
{
    return m_Bus.withPort(
        m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs) {
            // A transfer stalls (StatusStall) when the port has no bulk endpoints or when its
            // address is neither of the chip's bulk addresses.
            if (!port.bulkEndpoints ||
                (transfer.endpoint != port.part->bulkIn && transfer.endpoint != port.part->bulkOut))
                return int(UsbResult::Pipe);
            int moved = 0;
            // Each step resumes at transfer.moved, so repeated passes fill one buffer bit by bit.
            // moved grows even on a Timeout.
            auto *data = reinterpret_cast<unsigned char *>(transfer.buffer.data()) + transfer.moved;
            const int result = SimulatedCp210xChip::bulk(port, device, nowNs, transfer.endpoint, data,
                                                         transfer.buffer.size() - transfer.moved, &moved);
            transfer.moved += moved;
            return result;
        });
}

int UsbIpConnection::control(const char *setup, QByteArray *data)
{
    // The 8-byte setup packet holds bmRequestType, bRequest, wValue, wIndex and wLength in that
    // order.
    const quint8 requestType = quint8(setup[0]);
    const quint8 request = quint8(setup[1]);
    const quint16 value = little16(setup + 2);
    const quint16 index = little16(setup + 4);
    const quint16 length = little16(setup + 6);
    const bool in = requestType & UsbStandard::DirectionIn;
    // The setup packet rules over the header: the data stage is what wLength says.
    if (in)
        *data = QByteArray(length, '\0');
    else if (data->size() < length)
        return UsbResult::Pipe;
    return m_Bus.withPort(
        m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs) {
            // Standard requests are answered here from the descriptors. Class and vendor requests
            // go to the chip with a buffer of wLength bytes.
            if ((requestType & UsbStandard::TypeMask) == UsbStandard::TypeStandard)
                return standardRequest(port, device, requestType, request, value, index, data);
            return SimulatedCp210xChip::control(port, device, nowNs, requestType, request, value, index,
                                                reinterpret_cast<unsigned char *>(data->data()), length);
        });
}

int UsbIpConnection::standardRequest(SimulatedUsbPort &port, VirtualDevice &device, quint8 requestType,
                                     quint8 request, quint16 value, quint16 index, QByteArray *data)
{
    using namespace UsbStandard;
    const quint8 recipient = requestType & RecipientMask;
    const bool in = requestType & DirectionIn;
    // An empty answer stalls. Otherwise the answer is cut to wLength. For example, a device
    // descriptor read with wLength 8 returns its first 8 bytes and the result 8.
    const auto answer = [data](const QByteArray &bytes) {
        if (bytes.isEmpty())
            return int(UsbResult::Pipe);
        const int count = qMin(data->size(), bytes.size());
        data->replace(0, count, bytes.left(count));
        return count;
    };
    switch (request) {
    case GetDescriptor: {
        if (!in || recipient != RecipientDevice)
            return UsbResult::Pipe;
        // wValue holds the descriptor type in its high byte and the index in its low byte.
        const quint8 type = quint8(value >> 8);
        const quint8 number = quint8(value);
        if (type == DeviceDescriptor)
            return answer(UsbIpDescriptors::device(port));
        if (type == ConfigurationDescriptor && number == 0)
            return answer(UsbIpDescriptors::configuration(port));
        if (type == StringDescriptor)
            return answer(
                UsbIpDescriptors::string(number, port, device.serialNumber(), device.description()));
        // A full-speed device has no qualifier, a USB 2.0 one no BOS: both stall.
        return UsbResult::Pipe;
    }
    case SetAddress:
        // vhci-hcd answers it itself; a peer that sends it anyway gets it done.
        return in ? int(UsbResult::Pipe) : 0;
    case SetConfiguration:
        // Value 0 unconfigures the device. Configuration is the only other value accepted, and
        // GetConfiguration reports whichever was set last.
        if (in || recipient != RecipientDevice || (value != 0 && value != Configuration))
            return UsbResult::Pipe;
        m_Configuration = quint8(value);
        return 0;
    case GetConfiguration:
        if (!in || recipient != RecipientDevice)
            return UsbResult::Pipe;
        return answer(QByteArray(1, char(m_Configuration)));
    case GetStatus:
        // Bus-powered, no remote wake-up, no endpoint halted.
        return in ? answer(QByteArray(StatusLength, '\0')) : int(UsbResult::Pipe);
    case SetInterface:
        // Only alternate setting 0 of the chip's interface is accepted.
        return !in && recipient == RecipientInterface && index == SimulatedCp210xRequests::Interface &&
                       value == 0
                   ? 0
                   : int(UsbResult::Pipe);
    case GetInterface:
        return in && recipient == RecipientInterface && index == SimulatedCp210xRequests::Interface
                   ? answer(QByteArray(1, '\0'))
                   : int(UsbResult::Pipe);
    case ClearFeature:
        // Clearing a halt: the endpoints never halt on their own.
        return !in && recipient == RecipientEndpoint && value == FeatureEndpointHalt ? 0
                                                                                     : int(UsbResult::Pipe);
    default:
        return UsbResult::Pipe;
    }
}

void UsbIpConnection::reply(quint32 command, quint32 seqnum, qint32 status, const QByteArray &data,
                            int actualLength)
{
    // Nothing is sent once the connection is closed, so replies made during teardown are dropped.
    if (!isOpen())
        return;
    QByteArray message(UsbIp::HeaderSize, '\0');
    putWord(&message, UsbIp::CommandAt, command);
    putWord(&message, UsbIp::SeqnumAt, seqnum);
    putWord(&message, UsbIp::StatusAt, quint32(status));
    // A RET_UNLINK carries only the command, seqnum and status words. A RET_SUBMIT also carries
    // the actual length and the non-isochronous packet count.
    if (command == UsbIp::RetSubmit) {
        putWord(&message, UsbIp::LengthAt, quint32(actualLength));
        putWord(&message, UsbIp::PacketCountAt, UsbIp::NotIsochronous);
    }
    message.append(data);
    int sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error that ends the
        // connection, instead of a SIGPIPE for the process. The loop resends whatever part of the
        // message remains after a partial send.
        const ssize_t done =
            ::send(m_Socket, message.constData() + sent, size_t(message.size() - sent), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            end(QStringLiteral("writing the connection failed: %1")
                    .arg(QString::fromLocal8Bit(strerror(errno))));
            return;
        }
        sent += int(done);
    }
}
