// The USB/IP face of the simulated CP210x, with the test in the kernel's place at the other end of a
// socketpair: enumeration, the driver's probe requests, bulk transfers, unlinks and a hostile peer.
#include "sim/SimulatedCp210xParts.h"
#include "sim/SimulatedUsbBus.h"
#include "sim/VirtualBoardSetup.h"
#include "sim/VirtualBridge.h"
#include "sim/VirtualDevice.h"
#include "usb/bridge/BridgeDefs.h"
#include "usbip/UsbIpConnection.h"
#include "usbip/UsbIpProtocol.h"
#include "usbip/VhciHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper bound for every reply a test expects. It also bounds readUntil's loop and the QTRY waits
// for the connection's signals.
constexpr int ReplyWaitMs = 10000;
// How long a transfer that must stay queued is watched for a reply that must not come.
constexpr int QuietMs = 150;

namespace Request = SimulatedCp210xRequests;

// USB/IP header fields are 32-bit big-endian words, so replies are read with this and requests are
// built with putWord.
quint32 word(const QByteArray &bytes, int at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

void putWord(QByteArray *bytes, int at, quint32 value)
{
    // Writes in place, so the array must already hold at least at + 4 bytes, as header's
    // zero-filled message does.
    qToBigEndian<quint32>(value, bytes->data() + at);
}

// One USB/IP reply as take parses it. A Reply left at its defaults, with command 0, is what next
// returns when nothing came in time.
struct Reply
{
    quint32 command = 0;
    quint32 seqnum = 0;
    // Signed, because a refused or stalled transfer is answered with a negative status, such as
    // -ECONNRESET for an unlink.
    qint32 status = 0;
    // Taken from the length word of the reply header. For a RET_SUBMIT it counts the bytes moved,
    // whether or not any bytes follow the header.
    quint32 actualLength = 0;
    // Holds bytes only for an IN transfer's RET_SUBMIT. For OUT transfers and unlink replies it
    // stays empty.
    QByteArray data;
};

// The kernel's side of the connection: sends commands as vhci-hcd does and reads the replies.
class Peer
{
public:
    // The peer owns its socket and closes it in the destructor.
    explicit Peer(int socket) : m_Socket(socket) {}
    ~Peer() { ::close(m_Socket); }

    void sendRaw(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL makes a send to a connection the server has already dropped return an error
        // instead of raising SIGPIPE. A short send is only warned about, so the hostile-peer tests
        // can go on to check the close.
        if (::send(m_Socket, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
            qWarning("the test's peer could not send its %d bytes", int(bytes.size()));
    }
    // A half close: the server reads end of stream, while the peer can still read what the server
    // sends and see it close its end.
    void shutdownWrite() { ::shutdown(m_Socket, SHUT_WR); }

    // Builds a request header with a fixed devid. The packet count is left at 0, which makes the
    // transfer non-isochronous; the hostile tests overwrite it. Fields not set here, such as the
    // setup packet and the unlink target, stay zero.
    static QByteArray header(quint32 command, quint32 seqnum, quint32 direction, quint32 endpoint,
                             quint32 length)
    {
        QByteArray message(UsbIp::HeaderSize, '\0');
        putWord(&message, UsbIp::CommandAt, command);
        putWord(&message, UsbIp::SeqnumAt, seqnum);
        putWord(&message, UsbIp::DevidAt, 0x00010002);
        putWord(&message, UsbIp::DirectionAt, direction);
        putWord(&message, UsbIp::EndpointAt, endpoint);
        putWord(&message, UsbIp::LengthAt, length);
        putWord(&message, UsbIp::PacketCountAt, 0);
        return message;
    }

    quint32 control(quint8 requestType, quint8 request, quint16 value, quint16 index, quint16 length,
                    const QByteArray &out = QByteArray())
    {
        // Bit 7 of bmRequestType gives the direction of a control transfer, as in the USB
        // standard.
        const bool in = requestType & 0x80;
        const quint32 seqnum = ++m_Seqnum;
        // Control transfers go to endpoint 0. An IN transfer asks for wLength bytes; an OUT
        // transfer announces the size of the data that follows the header.
        QByteArray message = header(UsbIp::CmdSubmit, seqnum, in ? UsbIp::DirIn : UsbIp::DirOut, 0,
                                    in ? length : quint32(out.size()));
        // The setup packet is little-endian, so a value of 0x0100 is sent as the bytes 0x00 0x01.
        const char setup[8] = {char(requestType), char(request),    char(value),  char(value >> 8),
                               char(index),       char(index >> 8), char(length), char(length >> 8)};
        message.replace(UsbIp::SetupAt, 8, QByteArray(setup, 8));
        // The direction is kept per seqnum so that take knows whether the matching RET_SUBMIT
        // carries a payload.
        m_In.insert(seqnum, in);
        // OUT data goes in the same send, right after the 8-byte setup field of the header.
        sendRaw(in ? message : message + out);
        return seqnum;
    }
    // A control transfer and its reply.
    Reply request(quint8 requestType, quint8 request, quint16 value, quint16 index, quint16 length,
                  const QByteArray &out = QByteArray())
    {
        // Any reply that arrives in between is taken as this one. A mismatch is only warned about,
        // and the caller's checks on status and data then fail.
        const quint32 seqnum = control(requestType, request, value, index, length, out);
        Reply got = next(ReplyWaitMs);
        if (got.seqnum != seqnum)
            qWarning("reply to %u instead of %u", got.seqnum, seqnum);
        return got;
    }
    quint32 bulk(quint8 endpoint, quint32 length, const QByteArray &out = QByteArray())
    {
        // As in control, bit 7 of the endpoint address is the direction. Only the endpoint number,
        // the low four bits, goes into the header.
        const bool in = endpoint & 0x80;
        const quint32 seqnum = ++m_Seqnum;
        m_In.insert(seqnum, in);
        sendRaw(header(UsbIp::CmdSubmit, seqnum, in ? UsbIp::DirIn : UsbIp::DirOut, endpoint & 0x0F,
                       in ? length : quint32(out.size())) +
                out);
        // The seqnum is returned so a test can unlink this transfer or match its reply.
        return seqnum;
    }
    quint32 unlink(quint32 target)
    {
        // An unlink takes a seqnum of its own. The transfer it cancels goes in the unlink field,
        // and the RET_UNLINK answers this new seqnum.
        const quint32 seqnum = ++m_Seqnum;
        QByteArray message = header(UsbIp::CmdUnlink, seqnum, 0, 0, 0);
        putWord(&message, UsbIp::UnlinkSeqnumAt, target);
        sendRaw(message);
        return seqnum;
    }

    // The next reply within the time, or a reply with command 0; Qt's events run meanwhile.
    Reply next(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            Reply parsed;
            // Buffered replies are handed out first. Several replies that arrive in one recv are
            // then returned one per call without waiting.
            if (take(&parsed))
                return parsed;
            // The close is checked only after the buffer, so replies sent before the server closed
            // are still delivered.
            if (m_Closed || timer.elapsed() > timeoutMs)
                return Reply();
            // The connection is served by this thread's event loop. Without processing events
            // here, no request would ever be answered.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd ready{m_Socket, POLLIN, 0};
            if (::poll(&ready, 1, 1) > 0) {
                char chunk[4096];
                // MSG_DONTWAIT keeps a spurious wakeup from blocking. A recv error is ignored and
                // the loop goes on; 0 means the server closed its end.
                const ssize_t got = ::recv(m_Socket, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0)
                    m_Buffer.append(chunk, int(got));
                else if (got == 0)
                    m_Closed = true;
            }
        }
    }
    bool closedByServer(int timeoutMs)
    {
        // Replies that come before the close are read and thrown away. Only the close itself is
        // reported.
        next(timeoutMs);
        return m_Closed;
    }

private:
    bool take(Reply *reply)
    {
        // Nothing is consumed until a whole header is buffered. A partly received message stays in
        // m_Buffer for the next call.
        if (m_Buffer.size() < UsbIp::HeaderSize)
            return false;
        reply->command = word(m_Buffer, UsbIp::CommandAt);
        reply->seqnum = word(m_Buffer, UsbIp::SeqnumAt);
        reply->status = qint32(word(m_Buffer, UsbIp::StatusAt));
        reply->actualLength = word(m_Buffer, UsbIp::LengthAt);
        // Only a RET_SUBMIT to an IN transfer is followed by actualLength bytes. A seqnum the peer
        // never sent reads as OUT, which means no payload.
        const int payload =
            reply->command == UsbIp::RetSubmit && m_In.value(reply->seqnum) ? int(reply->actualLength) : 0;
        // The payload may still be arriving. Returning false leaves the buffer untouched; next
        // passes a fresh Reply on every pass, so fields half filled here never leak out.
        if (m_Buffer.size() < UsbIp::HeaderSize + payload)
            return false;
        reply->data = m_Buffer.mid(UsbIp::HeaderSize, payload);
        // The message is dropped only once it is complete, so the buffer always starts at a header
        // boundary.
        m_Buffer.remove(0, UsbIp::HeaderSize + payload);
        return true;
    }

    int m_Socket;
    quint32 m_Seqnum = 0;
    // Entries are never removed. Seqnums only grow, so an old entry can't be mistaken for a new
    // transfer.
    QHash<quint32, bool> m_In;
    QByteArray m_Buffer;
    bool m_Closed = false;
};

// One board behind a simulated chip, served on a socketpair whose other end the peer holds.
struct Served
{
    // Shared, because the simulated bus holds the same bridge. Tests also drive its clock and open
    // it directly.
    std::shared_ptr<VirtualBridge> bridge;
    std::unique_ptr<SimulatedUsbBus> bus;
    std::unique_ptr<UsbIpConnection> connection;
    std::unique_ptr<Peer> peer;
    // A placeholder until the constructor stores the board that addBoard returns.
    VirtualBoard board{nullptr, 0};

    explicit Served(const QString &setup = QString(), bool frozen = false)
    {
        // With a frozen clock the board runs nothing until a test calls advanceClock. This lets a
        // test queue a transfer and be sure no data has come yet.
        bridge = std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::Instant);
        if (frozen)
            bridge->freezeClock();
        // The serial number matches the prefix of the setup strings, such as
        // "ZV000042:part=cp2102n", and the serial string the enumeration test expects.
        board = bridge->addBoard(QStringLiteral("ZV000042"), QStringLiteral("Zelvan Mini"),
                                 demoFirmwareImage(), false);
        QStringList errors;
        // Errors in the setup string are only warned about. The board then keeps whatever
        // applyVirtualBoardSetup did not change.
        applyVirtualBoardSetup(*bridge, parseVirtualBoardSetup(setup, &errors), &errors);
        if (!errors.isEmpty())
            qWarning("%s", qUtf8Printable(errors.join(QLatin1Char('\n'))));
        // Built after the setup is applied, and before the connection, which takes a reference to
        // it.
        bus = std::make_unique<SimulatedUsbBus>(bridge);
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0)
            qFatal("no socketpair");
        // The connection serves one end of the pair and the peer holds the other. Members are
        // destroyed in reverse order: the peer closes its socket first, then the connection goes,
        // and only then the bus and bridge it uses.
        connection = std::make_unique<UsbIpConnection>(*bus, board.id(), sockets[1]);
        peer = std::make_unique<Peer>(sockets[0]);
    }
    // The bus's port state for this board. Tests read the special characters, break and modem
    // lines from it.
    SimulatedUsbPort port() { return bus->port(board.id()); }
    Reply enableUart()
    {
        // Turns the UART on. UART requests stall while it is off, as the close at the end of
        // openAndIoctlRequestsAreAnswered shows.
        return peer->request(Request::ToInterface, Request::IfcEnable, Request::UartEnable, 0, 0);
    }
    // A bulk IN transfer's reply, in as many transfers as it takes to hold the text.
    QByteArray readUntil(const QByteArray &wanted, quint8 endpoint)
    {
        // One 256-byte IN transfer is in flight at a time. The loop stops on timeout, on a missing
        // reply or on a non-zero status. It returns what was gathered, which may lack the wanted
        // text, and the caller checks that.
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (!got.contains(wanted) && timer.elapsed() < ReplyWaitMs) {
            peer->bulk(endpoint, 256);
            const Reply reply = peer->next(ReplyWaitMs);
            if (reply.command != UsbIp::RetSubmit || reply.status != 0)
                break;
            got += reply.data;
        }
        return got;
    }
};

quint16 little16(const QByteArray &bytes, int at)
{
    // USB descriptors are little-endian: bytes 0x00 0x02 read as 0x0200.
    return quint16(quint8(bytes.at(at)) | quint8(bytes.at(at + 1)) << 8);
}

QString utf16(const QByteArray &descriptor)
{
    QString text;
    // Skips bLength and bDescriptorType and decodes the received bytes, not bLength. A trailing
    // odd byte is dropped.
    for (int i = 2; i + 1 < descriptor.size(); i += 2)
        text.append(QChar(little16(descriptor, i)));
    return text;
}

} // namespace

// Each test builds its own Served, so no bus, clock or socket state carries from one test to the
// next.
class TestUsbIp : public QObject
{
    Q_OBJECT

private slots:
    void enumeratesPerPart_data();
    void enumeratesPerPart();
    void probeRequestsGiveTheDriversGpioChip_data();
    void probeRequestsGiveTheDriversGpioChip();
    void openAndIoctlRequestsAreAnswered();
    void bulkInWaitsForTheBoardThenCarriesTheBanner();
    void hostRateReadsTheBoard_data();
    void hostRateReadsTheBoard();
    void unlinkOfAQueuedTransferIsAnsweredAndNeverCompleted();
    void bulkOutReachesTheBoard();
    void latchWriteStartsTheBootloader();
    void modemBootWiresRtsAndDtr();
    void eventModeEscapesTheEscapeCharacter();
    void hostilePeerEndsTheConnection_data();
    void hostilePeerEndsTheConnection();
    void peerClosingEndsTheConnectionQuietly();
    void vhciPortsFromItsStatusFile();
};

// Per part: bcdUSB, the bulk IN and OUT endpoint addresses, and the byte the vendor part-number
// request answers.
void TestUsbIp::enumeratesPerPart_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<quint16>("usbRelease");
    QTest::addColumn<quint8>("bulkIn");
    QTest::addColumn<quint8>("bulkOut");
    QTest::addColumn<quint8>("partNumber");
    QTest::newRow("cp2102n") << "cp2102n" << quint16(0x0200) << quint8(0x82) << quint8(0x02) << quint8(0x20);
    QTest::newRow("cp2104") << "cp2104" << quint16(0x0200) << quint8(0x81) << quint8(0x01) << quint8(0x04);
    QTest::newRow("cp2102") << "cp2102" << quint16(0x0110) << quint8(0x81) << quint8(0x01) << quint8(0x02);
}

void TestUsbIp::enumeratesPerPart()
{
    QFETCH(QString, part);
    QFETCH(quint16, usbRelease);
    QFETCH(quint8, bulkIn);
    QFETCH(quint8, bulkOut);
    QFETCH(quint8, partNumber);
    Served served(QStringLiteral("ZV000042:part=") + part);
    Peer &peer = *served.peer;

    // As the hub driver starts: the first 64 bytes of the device descriptor, then all of it.
    Reply reply = peer.request(0x80, 0x06, 0x0100, 0, 64);
    // An IN request of 64 bytes against an 18-byte device descriptor must come back short with
    // status 0, not stall.
    QCOMPARE(reply.status, 0);
    const QByteArray device = reply.data;
    QCOMPARE(device.size(), 18);
    // Offset 2 is bcdUSB. It is 2.00 for the CP2102N and CP2104 and 1.10 for the CP2102.
    QCOMPARE(little16(device, 2), usbRelease);
    // Offset 7 is bMaxPacketSize0, which the hub driver reads from the first request before it
    // asks again.
    QCOMPARE(quint8(device.at(7)), quint8(64));
    // Offsets 8 and 10 are idVendor and idProduct.
    QCOMPARE(little16(device, 8), quint16(0x10C4));
    QCOMPARE(little16(device, 10), quint16(0xEA60));
    // A request shorter than the descriptor gets exactly that prefix.
    QCOMPARE(peer.request(0x80, 0x06, 0x0100, 0, 8).data, device.left(8));

    // The first 9 bytes are the configuration descriptor alone. Its wTotalLength at offset 2 gives
    // the size of the full request that follows.
    reply = peer.request(0x80, 0x06, 0x0200, 0, 9);
    QCOMPARE(reply.data.size(), 9);
    const quint16 total = little16(reply.data, 2);
    const QByteArray configuration = peer.request(0x80, 0x06, 0x0200, 0, total).data;
    QCOMPARE(configuration.size(), int(total));
    // Layout: the configuration descriptor is bytes 0–8, the interface 9–17, the first endpoint
    // 18–24 and the second 25–31. So 9 + 4 is bNumEndpoints, and 18 + 2 is the first endpoint's
    // address.
    QCOMPARE(quint8(configuration.at(9 + 4)), quint8(2));    // bNumEndpoints
    QCOMPARE(quint8(configuration.at(9 + 5)), quint8(0xFF)); // vendor-specific class
    QCOMPARE(quint8(configuration.at(18 + 2)), bulkIn);
    // bmAttributes 2 marks a bulk endpoint. wMaxPacketSize follows at +4.
    QCOMPARE(quint8(configuration.at(18 + 3)), quint8(2)); // bulk
    QCOMPARE(little16(configuration, 18 + 4), quint16(64));
    QCOMPARE(quint8(configuration.at(25 + 2)), bulkOut);
    QCOMPARE(little16(configuration, 25 + 4), quint16(64));

    // String 0 is the language table: length 4, type 3, and the single LANGID 0x0409 in
    // little-endian order.
    QCOMPARE(peer.request(0x80, 0x06, 0x0300, 0, 255).data, QByteArray("\x04\x03\x09\x04", 4));
    // The string indexes come from iManufacturer, iProduct and iSerialNumber at offsets 14–16 of
    // the device descriptor. Each goes into the low byte of wValue.
    QCOMPARE(utf16(peer.request(0x80, 0x06, quint16(0x0300 | quint8(device.at(14))), 0x0409, 255).data),
             QStringLiteral("Silicon Labs"));
    QCOMPARE(utf16(peer.request(0x80, 0x06, quint16(0x0300 | quint8(device.at(15))), 0x0409, 255).data),
             QStringLiteral("Zelvan Mini"));
    QCOMPARE(utf16(peer.request(0x80, 0x06, quint16(0x0300 | quint8(device.at(16))), 0x0409, 255).data),
             QStringLiteral("ZV000042"));
    // No string 9, no device qualifier: stalls, and the connection goes on.
    QCOMPARE(peer.request(0x80, 0x06, 0x0309, 0x0409, 255).status, UsbIp::StatusStall);
    // Descriptor type 6, the device qualifier, stalls. The next requests check that the connection
    // still serves after a stall.
    QCOMPARE(peer.request(0x80, 0x06, 0x0600, 0, 10).status, UsbIp::StatusStall);
    // SET_CONFIGURATION to configuration 1. GET_CONFIGURATION then answers that one byte.
    QCOMPARE(peer.request(0x00, 0x09, 1, 0, 0).status, 0);
    QCOMPARE(peer.request(0x80, 0x08, 0, 0, 1).data, QByteArray(1, '\x01'));

    // The part number is a one-byte answer; the table expects 0x20, 0x04 or 0x02.
    reply = peer.request(Request::FromDevice, Request::VendorSpecific, Request::GetPartNumber, 0, 1);
    QCOMPARE(reply.data, QByteArray(1, char(partNumber)));
    // Asked for two bytes, a genuine part answers two (the kernel takes one byte for a copy without
    // event insertion).
    QCOMPARE(
        peer.request(Request::FromDevice, Request::VendorSpecific, Request::GetPartNumber, 0, 2).data.size(),
        2);
}

// Expected GPIO lines per part: 7 for a QFN28 CP2102N, 4 for the CP2104, and none for the CP2102.
void TestUsbIp::probeRequestsGiveTheDriversGpioChip_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<int>("gpioLines"); // as the kernel's cp210x driver counts them, 0 for no chip
    QTest::newRow("cp2102n QFN28") << "cp2102n" << 7;
    QTest::newRow("cp2104") << "cp2104" << 4;
    QTest::newRow("cp2102") << "cp2102" << 0;
}

void TestUsbIp::probeRequestsGiveTheDriversGpioChip()
{
    QFETCH(QString, part);
    QFETCH(int, gpioLines);
    Served served(QStringLiteral("ZV000042:part=") + part);
    Peer &peer = *served.peer;
    // Assumes the request returns at least one byte. A short answer fails at at(0) rather than at
    // a comparison.
    const quint8 partNumber = quint8(
        peer.request(Request::FromDevice, Request::VendorSpecific, Request::GetPartNumber, 0, 1).data.at(0));

    // The driver's reading of what the part answers (cp210x_gpio_init and the parts' gpioconf_init).
    int lines = 0;
    // Stays 0xFF when no chip is made. It is checked only when gpioLines is above 0.
    quint8 alternate = 0xFF;
    if (partNumber == 0x20) {
        // Three version bytes, taken as one 24-bit number: 1.0.5 gives 0x010005, which passes the
        // check against 0x10004.
        const Reply version = peer.request(Request::FromDevice, Request::VendorSpecific, 0x0010, 0, 3);
        QCOMPARE(version.status, 0);
        QCOMPARE(version.data.size(), 3);
        // At 1.0.4 and below the driver turns flow control off (erratum CP2102N_E104).
        QVERIFY((quint8(version.data.at(0)) << 16 | quint8(version.data.at(1)) << 8 |
                 quint8(version.data.at(2))) > 0x10004);
        // 0x02A6 is 678 bytes, the whole configuration block in one request.
        const Reply block = peer.request(Request::FromDevice, Request::VendorSpecific, 0x000E, 0, 0x02A6);
        QCOMPARE(block.status, 0);
        QCOMPARE(block.data.size(), 678);
        QCOMPARE(quint8(block.data.at(2)), quint8(0x01)); // the format the driver knows
        lines = 7;                                        // QFN28
        // The alternate-function bits are bits 2–5 of byte 600. Only the low two of them, for
        // GPIO.0 and GPIO.1, are checked below.
        alternate = quint8(block.data.at(600)) >> 2 & 0x0F;
        const quint8 pushPull = quint8(block.data.at(581));
        const quint8 resetLatch = quint8(block.data.at(587));
        // Open-drain pins latched high are inputs to the driver; the board's lines must be usable.
        QCOMPARE(pushPull, quint8(0));
        // Bits 3–6 of the reset latch must all be set, together with no push-pull pins.
        QCOMPARE(resetLatch & 0x78, 0x78);
    } else if (partNumber == 0x04) {
        // The CP2104 answers a 13-byte block. Its alternate-function bits are the low three bits
        // of the last byte.
        const Reply config = peer.request(Request::FromDevice, Request::VendorSpecific, 0x370C, 0, 13);
        QCOMPARE(config.status, 0);
        QCOMPARE(config.data.size(), 13);
        lines = 4;
        alternate = quint8(config.data.at(12)) & 0x07;
    } else {
        // The CP2102 has neither; the driver asks for nothing and makes no chip.
        QCOMPARE(peer.request(Request::FromDevice, Request::VendorSpecific, 0x000E, 0, 0x02A6).status,
                 UsbIp::StatusStall);
        // Both configuration requests stall for the CP2102, as the driver's probe expects of a
        // part without GPIO.
        QCOMPARE(peer.request(Request::FromDevice, Request::VendorSpecific, 0x370C, 0, 13).status,
                 UsbIp::StatusStall);
    }
    QCOMPARE(lines, gpioLines);
    if (gpioLines > 0) {
        // RESET and BOOT0 (GPIO.0, GPIO.1) in GPIO mode, and the latch reads back as written.
        QCOMPARE(alternate & 0x03, 0);
        // Both latch bits read high at first.
        QCOMPARE(
            peer.request(Request::FromDevice, Request::VendorSpecific, Request::ReadLatch, 0, 1).data.at(0) &
                0x03,
            0x03);
        // The low byte of wValue selects latch bits and the high byte gives their values. So
        // 0x0001 drives bit 0 low, and the next read is 0x03 with bit 0 cleared, 0x02.
        QCOMPARE(
            peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0001, 0).status,
            0);
        QCOMPARE(
            peer.request(Request::FromDevice, Request::VendorSpecific, Request::ReadLatch, 0, 1).data.at(0) &
                0x03,
            0x02);
    } else {
        // Without a GPIO chip the latch request stalls as well.
        QCOMPARE(peer.request(Request::FromDevice, Request::VendorSpecific, Request::ReadLatch, 0, 1).status,
                 UsbIp::StatusStall);
    }
}

void TestUsbIp::openAndIoctlRequestsAreAnswered()
{
    Served served;
    Peer &peer = *served.peer;
    // The UART comes first. Every request below stalls while it is off.
    QCOMPARE(served.enableUart().status, 0);
    // cp210x_set_termios and its flow control, as at open.
    const QByteArray rate("\x00\x96\x00\x00", 4); // 38400
    // The rate is four little-endian bytes: 0x00 0x96 0x00 0x00 is 0x00009600, that is 38400.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetBaudRate, 0, 0, 4, rate).status, 0);
    QCOMPARE(peer.request(Request::FromInterface, Request::GetBaudRate, 0, 0, 4).data, rate);
    QCOMPARE(peer.request(Request::ToInterface, Request::SetLineCtl, 0x0820, 0, 0).status, 0);
    // The read-back 0x20 0x08 is 0x0820 in little-endian order, so the line control written as
    // wValue comes back unchanged.
    QCOMPARE(peer.request(Request::FromInterface, Request::GetLineCtl, 0, 0, 2).data,
             QByteArray("\x20\x08", 2));
    const QByteArray chars("\x00\x00\x00\x00\x11\x13", 6);
    QCOMPARE(peer.request(Request::ToInterface, Request::SetChars, 0, 0, 6, chars).status, 0);
    // The port keeps the six special characters exactly as they were sent.
    QCOMPARE(served.port().specialChars, chars);
    const Reply flow = peer.request(Request::FromInterface, Request::GetFlow, 0, 0, 16);
    QCOMPARE(flow.data.size(), 16);
    // The 16-byte flow block is written back unchanged, as the driver does after reading it.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetFlow, 0, 0, 16, flow.data).status, 0);
    QCOMPARE(peer.request(Request::ToInterface, Request::EmbedEvents, 0xEC, 0, 0).status, 0);
    // Embedded events are set with 0xEC as escape character and then turned off with 0.
    QCOMPARE(peer.request(Request::ToInterface, Request::EmbedEvents, 0, 0, 0).status, 0);
    // dtr_rts at open, TIOCMGET, a break, the queue check of tx_empty.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0303, 0, 0).status, 0);
    // After 0x0303 both low bits read set. After 0x0100 only bit 0 is cleared, since the high byte
    // selects which lines the low byte sets.
    QCOMPARE(peer.request(Request::FromInterface, Request::GetMdmSts, 0, 0, 1).data, QByteArray(1, '\x03'));
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0100, 0, 0).status, 0);
    QCOMPARE(peer.request(Request::FromInterface, Request::GetMdmSts, 0, 0, 1).data, QByteArray(1, '\x02'));
    QCOMPARE(peer.request(Request::ToInterface, Request::SetBreak, 1, 0, 0).status, 0);
    // The break request's value 1 turns the port's break state on, and 0 turns it off.
    QVERIFY(served.port().breakOn);
    QCOMPARE(peer.request(Request::ToInterface, Request::SetBreak, 0, 0, 0).status, 0);
    // The comm status is asked for in 19 bytes and must come back in full.
    QCOMPARE(peer.request(Request::FromInterface, Request::GetCommStatus, 0, 0, 19).data.size(), 19);
    // Close: purge both queues, UART off; the UART's requests then stall.
    QCOMPARE(peer.request(Request::ToInterface, Request::Purge, 0x000F, 0, 0).status, 0);
    QCOMPARE(peer.request(Request::ToInterface, Request::IfcEnable, 0, 0, 0).status, 0);
    // With the UART off its requests stall. The connection still stays open, because a stall ends
    // only that request.
    QCOMPARE(peer.request(Request::FromInterface, Request::GetLineCtl, 0, 0, 2).status, UsbIp::StatusStall);
    QVERIFY(served.connection->isOpen());
}

void TestUsbIp::bulkInWaitsForTheBoardThenCarriesTheBanner()
{
    // Frozen clock: the board stays silent until advanceClock, so the transfer can't be answered
    // early.
    Served served(QString(), true);
    Peer &peer = *served.peer;
    // Queued before the UART is on, as a driver may: nothing yet, and no empty answer either.
    const quint32 seqnum = peer.bulk(0x82, 256);
    // No reply within QuietMs, not even an empty one. The transfer must stay queued, before and
    // after the UART is turned on.
    QCOMPARE(peer.next(QuietMs).command, 0u);
    QCOMPARE(served.enableUart().status, 0);
    QCOMPARE(peer.next(QuietMs).command, 0u);
    QCOMPARE(served.connection->queuedTransfers(), 1);

    // The board's first second: the banner comes.
    served.bridge->advanceClock(1000000000);
    const Reply reply = peer.next(ReplyWaitMs);
    QCOMPARE(reply.command, UsbIp::RetSubmit);
    QCOMPARE(reply.seqnum, seqnum);
    QCOMPARE(reply.status, 0);
    QVERIFY(reply.actualLength > 0);
    QByteArray text = reply.data;
    // The banner may span several transfers. readUntil keeps reading until its title is in the
    // text.
    text += served.readUntil("Zelvan board", 0x82);
    QVERIFY2(text.contains("*** Zelvan board ***"), text.constData());
}

void TestUsbIp::hostRateReadsTheBoard_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<bool>("readable");
    // The kernel's driver asks a CP2102N or CP2104 for the rate the part makes nearest to the one wanted:
    // 48 MHz / (2 * 208) for 115200.
    QTest::newRow("115384, the kernel's rate for 115200") << 115384u << true;
    QTest::newRow("115200") << 115200u << true;
    // 119808 is 115200 × 1.04, a mismatch the board's reading must fail on.
    QTest::newRow("4 % fast") << 119808u << false;
    QTest::newRow("9600") << 9600u << false;
}

void TestUsbIp::hostRateReadsTheBoard()
{
    QFETCH(quint32, rate);
    QFETCH(bool, readable);
    Served served(QString(), true);
    Peer &peer = *served.peer;
    QCOMPARE(served.enableUart().status, 0);
    // The rate is sent as four little-endian bytes, as in openAndIoctlRequestsAreAnswered.
    const char bytes[4] = {char(rate), char(rate >> 8), char(rate >> 16), char(rate >> 24)};
    QCOMPARE(peer.request(Request::ToInterface, Request::SetBaudRate, 0, 0, 4, QByteArray(bytes, 4)).status,
             0);
    QCOMPARE(peer.request(Request::ToInterface, Request::SetLineCtl, Bridge::LineControl8N1, 0, 0).status, 0);
    served.bridge->advanceClock(1000000000);
    // The banner's first line, read or misread: as many bytes either way.
    QByteArray text;
    // Reads until at least 30 bytes have come, whether the board's text was read right or not.
    while (text.size() < 30) {
        peer.bulk(0x82, 256);
        const Reply reply = peer.next(ReplyWaitMs);
        QCOMPARE(reply.status, 0);
        text += reply.data;
    }
    // At a wrong rate the same number of bytes arrives, but garbled, so the title is missing.
    QCOMPARE(text.contains("*** Zelvan board ***"), readable);
}

void TestUsbIp::unlinkOfAQueuedTransferIsAnsweredAndNeverCompleted()
{
    Served served(QString(), true);
    Peer &peer = *served.peer;
    QCOMPARE(served.enableUart().status, 0);
    // With the clock frozen the transfer stays queued, as the quiet check right after confirms.
    const quint32 queued = peer.bulk(0x82, 256);
    QCOMPARE(peer.next(QuietMs).command, 0u);
    const quint32 unlink = peer.unlink(queued);
    Reply reply = peer.next(ReplyWaitMs);
    QCOMPARE(reply.command, UsbIp::RetUnlink);
    QCOMPARE(reply.seqnum, unlink);
    // A transfer still queued is cancelled, and the RET_UNLINK reports -ECONNRESET.
    QCOMPARE(reply.status, qint32(-ECONNRESET));
    // The board talks now; the unlinked transfer gets none of it and no answer (vhci-hcd would drop
    // the connection on an answer to a transfer it no longer has).
    served.bridge->advanceClock(1000000000);
    // The board's output after the unlink must not complete the cancelled transfer.
    QCOMPARE(peer.next(QuietMs).command, 0u);
    // The unlinked transfer is gone from the queue.
    QCOMPARE(served.connection->queuedTransfers(), 0);
    // A transfer already answered: the unlink comes too late and says so with 0.
    const quint32 answered = peer.bulk(0x82, 256);
    reply = peer.next(ReplyWaitMs);
    QCOMPARE(reply.seqnum, answered);
    QVERIFY(reply.data.contains("Zelvan"));
    // The unlink targets a transfer that has already completed.
    peer.unlink(answered);
    reply = peer.next(ReplyWaitMs);
    QCOMPARE(reply.command, UsbIp::RetUnlink);
    // Status 0 in a RET_UNLINK means the target was already answered.
    QCOMPARE(reply.status, 0);
    QVERIFY(served.connection->isOpen());
}

void TestUsbIp::bulkOutReachesTheBoard()
{
    Served served;
    Peer &peer = *served.peer;
    QSignalSpy hostBytes(served.connection.get(), &UsbIpConnection::hostBytes);
    QCOMPARE(served.enableUart().status, 0);
    const QByteArray bytes("hello board\r\n");
    // For an OUT transfer the length argument is ignored. The header carries the size of the data.
    const quint32 seqnum = peer.bulk(0x02, 0, bytes);
    const Reply reply = peer.next(ReplyWaitMs);
    QCOMPARE(reply.seqnum, seqnum);
    QCOMPARE(reply.status, 0);
    // For OUT the reply reports the bytes taken in actualLength but carries no data, since m_In
    // records the transfer as OUT.
    QCOMPARE(reply.actualLength, quint32(bytes.size()));
    QCOMPARE(reply.data, QByteArray());
    QCOMPARE(hostBytes.count(), 1);
    QCOMPARE(hostBytes.at(0).at(0).toByteArray(), bytes);
    QCOMPARE(served.connection->bytesFromHost(), quint64(bytes.size()));
    // The chip receives the bytes later than the reply, so the check retries until they arrive.
    QTRY_COMPARE(served.board.receivedByChip(), bytes);
    // An endpoint the part does not have stalls.
    peer.bulk(0x01, 0, bytes);
    // Endpoint 1 is not this board's OUT endpoint, which is 0x02, so the transfer stalls.
    QCOMPARE(peer.next(ReplyWaitMs).status, UsbIp::StatusStall);
}

void TestUsbIp::latchWriteStartsTheBootloader()
{
    Served served;
    Peer &peer = *served.peer;
    QCOMPARE(served.enableUart().status, 0);
    // As the gpiochip's writes come: RESET low, BOOT0 high (latch bit 1 at 0), RESET released.
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0001, 0).status,
             0);
    // 0x0001 clears latch bit 0 and holds the chip in reset.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::HeldInReset);
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0002, 0).status,
             0);
    // 0x0101 sets bit 0 again and releases reset. Bit 1 was cleared before, so the chip starts in
    // its bootloader.
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0101, 0).status,
             0);
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::SystemBootloader);
    // The STM32 system bootloader talks with even parity, hence 8E1 before its first byte.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetLineCtl, Bridge::LineControl8E1, 0, 0).status, 0);
    QCOMPARE(peer.request(Request::ToInterface, Request::Purge, 0x000F, 0, 0).status, 0);
    // 0x7F is the bootloader's sync byte, and 0x79 is its ACK.
    peer.bulk(0x02, 0, QByteArray(1, '\x7F'));
    QCOMPARE(peer.next(ReplyWaitMs).status, 0);
    QCOMPARE(served.readUntil(QByteArray(1, '\x79'), 0x82), QByteArray(1, '\x79'));
}

void TestUsbIp::modemBootWiresRtsAndDtr()
{
    // The "modem-boot" setup wires reset and BOOT0 to the modem lines instead of the latch.
    Served served(QStringLiteral("ZV000042:modem-boot"));
    Peer &peer = *served.peer;
    QCOMPARE(served.enableUart().status, 0);
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::Firmware);
    // The latch pins go nowhere on this board.
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0001, 0).status,
             0);
    // A latch write changes nothing when the modem lines do the wiring.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::Firmware);
    // DTR and RTS asserted (as the kernel does at open): held in reset.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0303, 0, 0).status, 0);
    // 0x0303 asserts DTR and RTS, which holds the chip in reset.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::HeldInReset);
    QVERIFY(served.port().rts && served.port().dtr);
    // DTR released with RTS asserted: BOOT0 low, the firmware runs.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0100, 0, 0).status, 0);
    // 0x0100 releases DTR and leaves RTS asserted, so the chip starts its firmware.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::Firmware);
    // Reset again and released with RTS released: the bootloader.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0101, 0, 0).status, 0);
    // 0x0101 asserts DTR again, so the chip is back in reset.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::HeldInReset);
    // Releasing RTS alone, with 0x0200, keeps the chip in reset while DTR is still asserted.
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0200, 0, 0).status, 0);
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::HeldInReset);
    QCOMPARE(peer.request(Request::ToInterface, Request::SetMhs, 0x0100, 0, 0).status, 0);
    // DTR released with RTS already released starts the system bootloader.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::SystemBootloader);
    QVERIFY(!served.port().rts && !served.port().dtr);

    // Through the virtual bridge, which has no modem lines, the latch moves nothing either.
    Bridge::Handle handle = Bridge::NoHandle;
    // Board index 0 on the bridge is the one board Served adds.
    QCOMPARE(served.bridge->open(0, &handle), Bridge::Success);
    QCOMPARE(served.bridge->writeLatch(handle, Bridge::LatchReset, 0), Bridge::Success);
    // The latch write through the bridge leaves the chip in the bootloader.
    QCOMPARE(served.board.chipState(), VirtualStm32::RunState::SystemBootloader);
    QCOMPARE(served.bridge->close(handle), Bridge::Success);
}

void TestUsbIp::eventModeEscapesTheEscapeCharacter()
{
    Served served;
    Peer &peer = *served.peer;
    QCOMPARE(served.enableUart().status, 0);
    // Into the bootloader, whose Get ID answer holds no 0xEC but whose read of the flash may: the
    // escape is checked on what the chip sends for a written 0xEC byte, the NACK of an unknown command.
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0001, 0).status,
             0);
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0002, 0).status,
             0);
    QCOMPARE(peer.request(Request::ToDevice, Request::VendorSpecific, Request::WriteLatch, 0x0101, 0).status,
             0);
    QCOMPARE(peer.request(Request::ToInterface, Request::SetLineCtl, Bridge::LineControl8E1, 0, 0).status, 0);
    // 0x79, the bootloader's ACK byte, is made the escape character. The ACK then arrives doubled,
    // which shows the escaping.
    QCOMPARE(peer.request(Request::ToInterface, Request::EmbedEvents, 0x79, 0, 0).status, 0);
    peer.bulk(0x02, 0, QByteArray(1, '\x7F'));
    QCOMPARE(peer.next(ReplyWaitMs).status, 0);
    // With 0x79 as the escape character, the ACK comes doubled as 0x79 0x00. The firmware's banner may
    // come before it on a slow machine: the board ran its firmware until the latch restarted it.
    const QByteArray received = served.readUntil(QByteArray("\x79\x00", 2), 0x82);
    // Only the end is checked, because firmware output may come before the ACK. On failure the hex
    // dump shows what came.
    QVERIFY2(received.endsWith(QByteArray("\x79\x00", 2)), received.toHex().constData());
}

void TestUsbIp::hostilePeerEndsTheConnection_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QString>("reason");
    // The expected reason gives the command as 8 lower-case hex digits.
    QByteArray badCommand = Peer::header(0x0000BEEF, 1, 0, 0, 0);
    QTest::newRow("unknown command") << badCommand << false << "unknown command 0x0000beef";
    // 0xFFFFFFF0 is 4294967280, the size given in the reason.
    QTest::newRow("huge length") << Peer::header(UsbIp::CmdSubmit, 1, UsbIp::DirOut, 2, 0xFFFFFFF0) << false
                                 << "transfer of 4294967280 bytes";
    // A direction of 7 is neither 0 (out) nor 1 (in) of the USB/IP protocol.
    QTest::newRow("no direction") << Peer::header(UsbIp::CmdSubmit, 1, 7, 2, 0) << false << "no direction";
    QTest::newRow("endpoint 99") << Peer::header(UsbIp::CmdSubmit, 1, UsbIp::DirIn, 99, 64) << false
                                 << "endpoint 99";
    QByteArray iso = Peer::header(UsbIp::CmdSubmit, 1, UsbIp::DirIn, 2, 64);
    // A non-zero packet count marks the transfer as isochronous.
    putWord(&iso, UsbIp::PacketCountAt, 8);
    QTest::newRow("isochronous") << iso << false << "isochronous";
    QByteArray flood;
    // Seventeen IN transfers, each of MaxTransferLength. Together they queue more bytes than the
    // connection allows.
    for (quint32 seqnum = 1; seqnum <= 17; ++seqnum)
        flood += Peer::header(UsbIp::CmdSubmit, seqnum, UsbIp::DirIn, 2, UsbIp::MaxTransferLength);
    QTest::newRow("too many bytes queued") << flood << false << "queued transfers of more than";
    // 20 bytes of a header followed by a write shutdown: the connection sees end of stream
    // mid-message.
    QTest::newRow("short header, then closed")
        << Peer::header(UsbIp::CmdSubmit, 1, UsbIp::DirIn, 2, 64).left(20) << true
        << "in the middle of a message (20 bytes";
    // The 48-byte USB/IP header plus 10 of the 100 announced data bytes gives the 58 bytes in the
    // reason.
    QTest::newRow("OUT data cut short, then closed")
        << Peer::header(UsbIp::CmdSubmit, 1, UsbIp::DirOut, 2, 100) + QByteArray(10, 'x') << true
        << "in the middle of a message (58 bytes";
}

void TestUsbIp::hostilePeerEndsTheConnection()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, closeAfter);
    QFETCH(QString, reason);
    Served served;
    QSignalSpy ended(served.connection.get(), &UsbIpConnection::ended);
    served.peer->sendRaw(message);
    if (closeAfter)
        served.peer->shutdownWrite();
    // The connection ends once, and its signal carries the reason.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, ReplyWaitMs);
    const QString said = ended.at(0).at(0).toString();
    QVERIFY2(said.contains(reason), qUtf8Printable(said));
    QVERIFY(!served.connection->isOpen());
    // The socket is closed: the peer reads its end, and nothing was answered.
    QVERIFY(served.peer->closedByServer(ReplyWaitMs));
}

void TestUsbIp::peerClosingEndsTheConnectionQuietly()
{
    Served served;
    QSignalSpy ended(served.connection.get(), &UsbIpConnection::ended);
    served.peer->bulk(0x82, 256);
    served.peer->shutdownWrite();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, ReplyWaitMs);
    // An orderly close by the peer ends the connection with an empty reason.
    QCOMPARE(ended.at(0).at(0).toString(), QString());
    // The IN transfer still queued at the close is dropped.
    QCOMPARE(served.connection->queuedTransfers(), 0);
}

void TestUsbIp::vhciPortsFromItsStatusFile()
{
    // vhci-hcd's sysfs folder as a plain folder: its status table, and attach/detach as files.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const auto write = [&](const char *name, const QByteArray &text) {
        QFile file(folder.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    const auto read = [&](const char *name) {
        QFile file(folder.filePath(QLatin1String(name)));
        // A file that cannot be opened reads as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const VhciHost vhci(folder.path());
    QString error;
    // With the folder empty, the host is unusable, and the error tells the user to load vhci-hcd.
    QVERIFY(!vhci.usable(&error));
    QVERIFY2(error.contains(QLatin1String("modprobe vhci-hcd")), qUtf8Printable(error));

    write("attach", "");
    write("detach", "");
    // A status table with one port in use, one free high-speed port and one free super-speed port.
    write("status", "hub port sta spd dev      sockfd local_busid\n"
                    "hs  0000 006 002 00010002 000007 1-1\n"
                    "hs  0001 004 000 00000000 000000 0-0\n"
                    "ss  0008 004 000 00000000 000000 0-0\n");
    // Port 1 is the free high-speed row. The super-speed row is not offered, as the second table
    // shows.
    QCOMPARE(vhci.freePort(&error), 1);
    QVERIFY(vhci.attach(1, 9, 0x00010003, &error));
    // 0x00010003 is 65539. The line holds the port, socket, devid and a final 2 that attach adds
    // itself.
    QCOMPARE(read("attach"), QByteArray("1 9 65539 2"));
    QVERIFY(vhci.detach(1, &error));
    QCOMPARE(read("detach"), QByteArray("1"));

    // Only super-speed ports free: none for a full-speed device.
    write("status", "hub port sta spd dev      sockfd local_busid\n"
                    "hs  0000 006 002 00010002 000007 1-1\n"
                    "ss  0008 004 000 00000000 000000 0-0\n");
    // With only the super-speed port free there is no port, so freePort returns -1 and gives a
    // reason.
    QCOMPARE(vhci.freePort(&error), -1);
    QVERIFY2(error.contains(QLatin1String("no free port")), qUtf8Printable(error));
}

// No GUI, only a QCoreApplication, which Peer::next needs to process events.
QTEST_GUILESS_MAIN(TestUsbIp)
#include "tst_usbip.moc"
