// The bridge library's contract (usb/bridge/BridgeLibrary.h), one table of cases run against every back
// end that can stand in a test: the virtual bridge, the `usb` back end on simulated CP210x chips, and the
// `tty` back end on a pseudo-terminal with a virtual board behind it (zelvan-vboard's link), its RTS/DTR
// boot lines carried by a stand-in that starts raised, as the kernel's open leaves them.
#include "serial/RtsDtrBootLines.h"
#include "sim/VirtualDevice.h"
#include "tests/cp210x/UsbSimFixture.h"
#include "tests/support/FixedPortSource.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PtyBoard.h"
#include "tty/TtyBridge.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_METATYPE(VirtualStm32::RunState)

namespace {

constexpr int WaitMs = 30000;
constexpr qint64 NsPerMs = 1000000;
// Receive capacity every back end keeps for the host while a handle is open.
constexpr int HostBuffer = 65536;
// The firmware's debug lines far apart, so that what the board sends is the banner and the flood.
constexpr int QuietMs = 600000;

// One back end with one board behind it, running its firmware.
class Subject
{
public:
    virtual ~Subject() = default;
    virtual BridgeLibrary &library() = 0;
    virtual VirtualBoard board() = 0;
    // Lets `ms` of the board's time pass without anyone calling on the library.
    virtual void pass(int ms) = 0;
    // The system's part after a close (the kernel's hang-up at the last close of a tty).
    virtual void afterClose() {}

    Bridge::Handle open()
    {
        quint32 count = 0;
        Bridge::Handle handle = Bridge::NoHandle;
        if (library().getNumDevices(&count) != Bridge::Success ||
            library().open(0, &handle) != Bridge::Success)
            return Bridge::NoHandle;
        return handle;
    }
};

class VirtualSubject final : public Subject
{
public:
    VirtualSubject()
        : m_Bridge(VirtualBridge::TimeMode::RealTime), m_Board(m_Bridge.addBoard("C1", "Zelvan Mini"))
    {
        m_Bridge.freezeClock();
        m_Board.setDebugIntervalMs(QuietMs);
        // The banner and the first debug line are out before anyone connects.
        m_Bridge.advanceClock(100 * NsPerMs);
    }
    BridgeLibrary &library() override { return m_Bridge; }
    VirtualBoard board() override { return m_Board; }
    void pass(int ms) override { m_Bridge.advanceClock(ms * NsPerMs); }

private:
    VirtualBridge m_Bridge;
    VirtualBoard m_Board;
};

class UsbSimSubject final : public Subject
{
public:
    UsbSimSubject() : m_Fixture(VirtualBridge::TimeMode::RealTime), m_Board(m_Fixture.addBoard("C2"))
    {
        m_Fixture.boards().freezeClock();
        m_Board.setDebugIntervalMs(QuietMs);
        m_Fixture.boards().advanceClock(100 * NsPerMs);
    }
    BridgeLibrary &library() override { return m_Fixture.library(); }
    VirtualBoard board() override { return m_Board; }
    void pass(int ms) override
    {
        // In steps the chip's buffer takes whole (40 ms is about 460 bytes), each taken by the back end's
        // own transfers before the next, as on the bus.
        for (int passed = 0; passed < ms; passed += 40) {
            m_Fixture.boards().advanceClock(qMin(40, ms - passed) * NsPerMs);
            if (!QTest::qWaitFor([&] { return chipHolds() == 0; }, WaitMs))
                qWarning("the back end's transfers took nothing from the chip");
        }
    }

private:
    quint32 chipHolds()
    {
        quint32 held = 0;
        m_Fixture.boards().withDevice(m_Board.id(),
                                      [&](VirtualDevice &device, qint64) { held = device.queuedForHost(); });
        return held;
    }

    UsbSimFixture m_Fixture;
    VirtualBoard m_Board;
};

// RTS and DTR of the pty, wired to the link's RESET and BOOT0 as the standard mapping has them.
class LinkModemLines final : public ModemLines
{
public:
    explicit LinkModemLines(PtyBoardLink &link) : m_Link(link) { apply(); }

    int modemLines(int *bits) override
    {
        *bits = m_Bits;
        return 0;
    }
    int assertModemLines(int bits) override { return change(m_Bits | bits); }
    int releaseModemLines(int bits) override { return change(m_Bits & ~bits); }
    void hangUp() { change(0); }

private:
    int change(int bits)
    {
        m_Bits = bits;
        apply();
        return 0;
    }
    // DTR asserts RESET (latch bit 0 low); RTS, inverted, keeps BOOT0 low (latch bit 1 high).
    void apply()
    {
        quint8 latch = 0;
        if (!(m_Bits & TIOCM_DTR))
            latch |= Bridge::LatchReset;
        if (m_Bits & TIOCM_RTS)
            latch |= Bridge::LatchBoot0;
        m_Link.writeLatch(Bridge::LatchReset | Bridge::LatchBoot0, latch);
    }

    PtyBoardLink &m_Link;
    int m_Bits = TIOCM_RTS | TIOCM_DTR; // the kernel's open raised both
};

class TtySubject final : public Subject
{
public:
    TtySubject()
    {
        QString error;
        if (!m_Board.start(demoFirmwareImage(), VirtualBridge::TimeMode::RealTime, &error))
            qFatal("%s", qUtf8Printable(error));
        m_Board.link().board().setDebugIntervalMs(QuietMs);
        m_Slave = ::open(QFile::encodeName(m_Board.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // A serial driver's port starts with a hang-up at close (the kernel's standard mode); a pty's
        // does not.
        termios mode{};
        if (::tcgetattr(m_Slave, &mode) == 0) {
            mode.c_cflag |= HUPCL;
            ::tcsetattr(m_Slave, TCSANOW, &mode);
        }
        PtyBoardLink *link = &m_Board.link();
        std::shared_ptr<LinkModemLines> *lines = &m_Lines;
        m_Backend = std::make_unique<TtyBridge>(
            std::make_unique<FixedPortSource>(), QVector<UsbId>{{0x10C4, 0xEA60}},
            QStringList{m_Board.path()},
            [link, lines](const ListedTtyPort &, TtyPort &) -> std::unique_ptr<BootLines> {
                *lines = std::make_shared<LinkModemLines>(*link);
                return std::make_unique<Lines>(*lines);
            });
        m_Library = std::make_unique<SerialisedBridge>(*m_Backend);
        QTest::qWait(100);
    }
    ~TtySubject() override
    {
        m_Library.reset();
        m_Backend.reset();
        if (m_Slave >= 0)
            ::close(m_Slave);
    }
    BridgeLibrary &library() override { return *m_Library; }
    VirtualBoard board() override { return m_Board.link().board(); }
    void pass(int ms) override { QTest::qWait(ms); }
    void afterClose() override
    {
        termios mode{};
        if (m_Lines && ::tcgetattr(m_Slave, &mode) == 0 && (mode.c_cflag & HUPCL))
            m_Lines->hangUp();
    }

private:
    class Lines final : public BootLines
    {
    public:
        explicit Lines(std::shared_ptr<LinkModemLines> modem)
            : m_Modem(std::move(modem)), m_Lines(*m_Modem, SerialLineMapping::standard())
        {
        }
        Bridge::Status write(quint8 mask, quint8 latch, QString *error) override
        {
            return m_Lines.write(mask, latch, error);
        }

    private:
        std::shared_ptr<LinkModemLines> m_Modem;
        RtsDtrBootLines m_Lines;
    };

    PtyBoard m_Board;
    int m_Slave = -1; // keeps the pty's mode readable after the back end's close
    std::shared_ptr<LinkModemLines> m_Lines;
    std::unique_ptr<TtyBridge> m_Backend;
    std::unique_ptr<SerialisedBridge> m_Library;
};

std::unique_ptr<Subject> subject(const QString &backend)
{
    if (backend == QLatin1String("virtual"))
        return std::make_unique<VirtualSubject>();
    if (backend == QLatin1String("usb-sim"))
        return std::make_unique<UsbSimSubject>();
    return std::make_unique<TtySubject>();
}

// Reads until `count` bytes are in or the time is up, letting the board's time pass meanwhile.
QByteArray readUntil(Subject &subject, Bridge::Handle handle, int count)
{
    QByteArray received;
    QDeadlineTimer deadline(WaitMs);
    while (received.size() < count && !deadline.hasExpired()) {
        QByteArray buffer(4096, '\0');
        quint32 got = 0;
        if (subject.library().read(handle, buffer.data(), quint32(buffer.size()), &got, nullptr) !=
            Bridge::Success)
            break;
        received.append(buffer.constData(), int(got));
        if (got == 0)
            subject.pass(1);
    }
    return received;
}

// Reads what the board has sent so far, until a read after a pause finds nothing.
bool drain(Subject &subject, Bridge::Handle handle)
{
    QByteArray buffer(4096, '\0');
    int empty = 0;
    bool any = false;
    QDeadlineTimer deadline(WaitMs);
    // The first bytes may still be on their way to the host's side when the first read comes.
    while ((!any || empty < 2) && !deadline.hasExpired()) {
        quint32 got = 0;
        if (subject.library().read(handle, buffer.data(), quint32(buffer.size()), &got, nullptr) !=
            Bridge::Success)
            return false;
        any = any || got > 0;
        empty = got == 0 ? empty + 1 : 0;
        subject.pass(50);
    }
    return any;
}

// The sum of the counts in the lines that report dropped bytes.
quint64 droppedInLog(const LogRecorder &log)
{
    static const QRegularExpression counted(
        QStringLiteral("the host buffer of 65536 bytes was full; (\\d+) received bytes were dropped"));
    quint64 dropped = 0;
    for (const QString &line : log.lines()) {
        const QRegularExpressionMatch match = counted.match(line);
        if (match.hasMatch())
            dropped += match.captured(1).toULongLong();
    }
    return dropped;
}

} // namespace

class TestContract : public QObject
{
    Q_OBJECT

private slots:
    void boardRunsOnThroughOpenAndClose_data() { backends(); }
    void boardRunsOnThroughOpenAndClose();
    void everyRateAndFrameOfTheRange_data() { backends(); }
    void everyRateAndFrameOfTheRange();
    void twoSecondsUnreadLoseNothing_data() { backends(); }
    void twoSecondsUnreadLoseNothing();
    void lossIsCountedInErrorLines_data() { backends(); }
    void lossIsCountedInErrorLines();

private:
    void backends()
    {
        QTest::addColumn<QString>("backend");
        for (const char *name : {"virtual", "usb-sim", "tty"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
};

void TestContract::boardRunsOnThroughOpenAndClose()
{
    QFETCH(QString, backend);
    const std::unique_ptr<Subject> under = subject(backend);
    VirtualBoard board = under->board();
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    const QByteArray heardBefore = board.receivedByChip();

    // Open: the board runs its firmware, RESET released and BOOT0 at the firmware's level.
    const Bridge::Handle handle = under->open();
    QVERIFY(handle != Bridge::NoHandle);
    under->pass(50);
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    QCOMPARE(board.latch() & (Bridge::LatchReset | Bridge::LatchBoot0),
             Bridge::LatchReset | Bridge::LatchBoot0);
    QVERIFY(!readUntil(*under, handle, 1).isEmpty());

    // Close, with the board still sending: the lines stay, and nothing is sent to the board.
    QCOMPARE(under->library().close(handle), Bridge::Success);
    under->afterClose();
    under->pass(200);
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    QCOMPARE(board.latch() & (Bridge::LatchReset | Bridge::LatchBoot0),
             Bridge::LatchReset | Bridge::LatchBoot0);
    QCOMPARE(board.receivedByChip(), heardBefore);
}

void TestContract::everyRateAndFrameOfTheRange()
{
    QFETCH(QString, backend);
    const std::unique_ptr<Subject> under = subject(backend);
    const Bridge::Handle handle = under->open();
    QVERIFY(handle != Bridge::NoHandle);
    BridgeLibrary &library = under->library();
    for (const quint32 rate : {300u, 1234u, 9600u, 31250u, 74880u, 115200u, 250000u, 500000u, 921600u})
        QVERIFY2(library.setBaudRate(handle, rate) == Bridge::Success, qPrintable(QString::number(rate)));
    for (const quint32 rate : {0u, 299u, 921601u, 4000000u})
        QVERIFY2(library.setBaudRate(handle, rate) == Bridge::InvalidBaudRate,
                 qPrintable(QString::number(rate)));
    // Data bits 5 to 8, every parity, 1, 1.5 and 2 stop bits.
    for (const quint16 word : {0x0800, 0x0820, 0x0712, 0x0501, 0x0801, 0x0802, 0x0630, 0x0840})
        QVERIFY2(library.setLineControl(handle, word) == Bridge::Success,
                 qPrintable(QString::number(word, 16)));
    for (const quint16 word : {0x0803, 0x0850, 0x0400, 0x0900})
        QVERIFY2(library.setLineControl(handle, word) == Bridge::InvalidParameter,
                 qPrintable(QString::number(word, 16)));
    QCOMPARE(library.close(handle), Bridge::Success);
}

void TestContract::twoSecondsUnreadLoseNothing()
{
    QFETCH(QString, backend);
    const std::unique_ptr<Subject> under = subject(backend);
    VirtualBoard board = under->board();
    const Bridge::Handle handle = under->open();
    QVERIFY(handle != Bridge::NoHandle);
    QVERIFY(drain(*under, handle));
    const quint64 droppedBefore = board.droppedBytes();

    // A full stream at 115200 baud while nobody reads for two seconds.
    board.setTranscriptEnabled(true);
    board.setFlood(true);
    under->pass(2000);
    board.setFlood(false);
    under->pass(100);
    const QByteArray sent = board.transcript();
    QVERIFY(sent.size() > 20000);
    const QByteArray received = readUntil(*under, handle, sent.size());
    QCOMPARE(board.droppedBytes(), droppedBefore);
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    QCOMPARE(under->library().close(handle), Bridge::Success);
}

void TestContract::lossIsCountedInErrorLines()
{
    QFETCH(QString, backend);
    const std::unique_ptr<Subject> under = subject(backend);
    VirtualBoard board = under->board();
    const Bridge::Handle handle = under->open();
    QVERIFY(handle != Bridge::NoHandle);
    QVERIFY(drain(*under, handle));
    const quint64 droppedBefore = board.droppedBytes();
    LogRecorder log;

    // More than the host buffer holds while nobody reads: what is kept comes out in order, and what was
    // dropped is told with its count.
    board.setTranscriptEnabled(true);
    board.setFlood(true);
    // What the board offered: what reached the host's side (the transcript) and what the bridge's own
    // queue dropped before it.
    const auto offered = [&] {
        return quint64(board.transcript().size()) + board.droppedBytes() - droppedBefore;
    };
    while (offered() < quint64(HostBuffer + 5000))
        under->pass(200);
    board.setFlood(false);
    under->pass(300);
    const QByteArray sent = board.transcript();
    const QByteArray received = readUntil(*under, handle, HostBuffer);
    QCOMPARE(received.size(), HostBuffer);
    QVERIFY(received == sent.left(HostBuffer));
    // Drops are told when the host looks, so a loss still on its way shows at a later look.
    QVERIFY(QTest::qWaitFor(
        [&] {
            quint32 queued = 0;
            quint32 queueStatus = 0;
            under->library().checkRxQueue(handle, &queued, &queueStatus);
            return droppedInLog(log) >= offered() - HostBuffer;
        },
        WaitMs));
    QVERIFY(log.count(QStringLiteral("were dropped")) >= 1);
    QCOMPARE(droppedInLog(log), offered() - HostBuffer);
    QCOMPARE(under->library().close(handle), Bridge::Success);
}

QTEST_GUILESS_MAIN(TestContract)
#include "tst_contract.moc"
