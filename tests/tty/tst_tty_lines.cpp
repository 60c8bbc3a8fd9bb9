// What the `tty` back end does to the board's lines and to the port around the worker: RESET and BOOT0
// on RTS/DTR at connect, on the way into the bootloader and back, at a reset and after the close, for
// every wiring ZELVAN_TTY_LINES names; what the close leaves in the port's mode and sends; reception that
// keeps up while the worker is held up; rates outside Linux's fixed table.
//
// A pty has no modem lines: a stand-in carries them, and the kernel's part at the last close (a port
// left with HUPCL lowers DTR and RTS) is applied to it from the mode the port is left with. What only a
// real driver shows (its echo reaching the device, the wait of its close, its overrun counters) is tried
// in the QEMU guest on the kernel's own cp210x driver.
#include "serial/RtsDtrBootLines.h"
#include "tests/support/FixedPortSource.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PtySlaveSide.h"
#include "tools/zelvan-vboard/PseudoTerminal.h"
#include "tty/TtyBridge.h"
#include "tty/TtyReception.h"
#include "tty/TtySpeed.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int WaitMs = 30000;

// The modem lines of a port wired to an STM32 as a mapping says, with the board they drive: what it
// runs after each release of RESET, and every move of BOOT0 while RESET was released.
class BoardOnModemLines final : public ModemLines
{
public:
    enum class Runs
    {
        Nothing, // held in reset
        Firmware,
        Bootloader,
    };

    // Both signals raised, as the kernel's open leaves them. Released at the open, RESET may just have
    // let go with BOOT0 high: the board is taken as being in its bootloader then.
    explicit BoardOnModemLines(const SerialLineMapping &mapping) : m_Mapping(mapping)
    {
        runs = resetAsserted() ? Runs::Nothing : boot0High() ? Runs::Bootloader : Runs::Firmware;
    }

    int modemLines(int *bits) override
    {
        *bits = m_Bits;
        return 0;
    }
    int assertModemLines(int bits) override { return change(m_Bits | bits); }
    int releaseModemLines(int bits) override { return change(m_Bits & ~bits); }

    // The kernel's shutdown of a port whose mode has HUPCL: both signals drop at once.
    void hangUp() { change(0); }

    bool resetAsserted() const { return signalOn(m_Mapping.reset) != m_Mapping.reset.inverted; }
    // BOOT0 asserted is BOOT0 high, the bootloader's level.
    bool boot0High() const { return signalOn(m_Mapping.boot0) != m_Mapping.boot0.inverted; }

    Runs runs = Runs::Nothing;
    QStringList faults;

private:
    bool signalOn(const SerialLineMapping::Line &line) const { return (m_Bits & line.signal) != 0; }

    int change(int bits)
    {
        const bool wasReset = resetAsserted();
        const bool wasHigh = boot0High();
        m_Bits = bits;
        if (!wasReset && !resetAsserted() && wasHigh != boot0High())
            faults.append(QStringLiteral("BOOT0 moved while RESET was released"));
        if (resetAsserted())
            runs = Runs::Nothing;
        else if (wasReset)
            runs = boot0High() ? Runs::Bootloader : Runs::Firmware;
        return 0;
    }

    const SerialLineMapping m_Mapping;
    int m_Bits = TIOCM_RTS | TIOCM_DTR;
};

std::unique_ptr<TtyBridge> bridgeOn(const QString &path, BootLinesChooser bootLines)
{
    return std::make_unique<TtyBridge>(std::make_unique<FixedPortSource>(), QVector<UsbId>{{0x10C4, 0xEA60}},
                                       QStringList{path}, std::move(bootLines));
}

BootLinesChooser linesOf(ModemLines &lines, const SerialLineMapping &mapping)
{
    return [&lines, mapping](const ListedTtyPort &, TtyPort &) -> std::unique_ptr<BootLines> {
        return std::make_unique<RtsDtrBootLines>(lines, mapping);
    };
}

// What the board side of the pty gets within the time (a pty passes bytes at once).
QByteArray receivedByBoard(PseudoTerminal &terminal, int waitMs)
{
    QByteArray received;
    QDeadlineTimer deadline(waitMs);
    bool client = false;
    while (!deadline.hasExpired()) {
        received += terminal.read(4096, &client);
        QThread::msleep(5);
    }
    return received;
}

// Bytes numbered so that a lost or doubled stretch shows.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

class TestTtyLines : public QObject
{
    Q_OBJECT

private slots:
    void boardKeepsItsFirmware_data();
    void boardKeepsItsFirmware();
    void closeLeavesTheModeQuiet();
    void receptionOutlastsAStalledWorker();
    void fullHostBufferIsOneErrorLine();
    void anyRateOfTheRange_data();
    void anyRateOfTheRange();
    void closeRestoresAnArbitraryRate();
};

void TestTtyLines::boardKeepsItsFirmware_data()
{
    QTest::addColumn<QString>("mapping");
    // Every wiring: RESET on either signal, straight or inverted, BOOT0 on the other, straight or inverted.
    const QStringList signalNames{"dtr", "rts"};
    for (const QString &reset : signalNames) {
        const QString boot0 = signalNames.at(1 - signalNames.indexOf(reset));
        for (const QString &resetLine : {reset, "!" + reset}) {
            for (const QString &boot0Line : {boot0, "!" + boot0}) {
                const QString text = QStringLiteral("reset=%1,boot0=%2").arg(resetLine, boot0Line);
                QTest::newRow(qPrintable(text)) << text;
            }
        }
    }
}

void TestTtyLines::boardKeepsItsFirmware()
{
    QFETCH(QString, mapping);
    QString error;
    const SerialLineMapping lines = SerialLineMapping::parse(mapping, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    PseudoTerminal terminal;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    const SlaveSide slave(terminal.slavePath());
    QVERIFY(slave.fd() >= 0);
    // A serial driver's port starts with a hang-up at close (the kernel's standard mode); a pty's does not.
    termios mode = slave.mode();
    mode.c_cflag |= HUPCL;
    QVERIFY(slave.setMode(mode));
    BoardOnModemLines board(lines);

    TtyBridge backend(std::make_unique<FixedPortSource>(), {{0x10C4, 0xEA60}}, {terminal.slavePath()},
                      linesOf(board, lines));
    SerialisedBridge library(backend);
    auto worker = std::make_unique<KZ_SI_USBXpressDev>(library);
    QVERIFY(QTest::qWaitFor([&] { return worker->getDeviceList().size() == 1; }, WaitMs));

    // Connecting: the board runs its firmware, BOOT0 at the firmware's level.
    QCOMPARE(worker->openDevice(0), qint16(1));
    QCOMPARE(board.runs, BoardOnModemLines::Runs::Firmware);
    QVERIFY(!board.boot0High());

    // Into the bootloader and back, and a reset.
    QCOMPARE(worker->SetBootModeZelvan(true), QString());
    QCOMPARE(board.runs, BoardOnModemLines::Runs::Bootloader);
    QCOMPARE(worker->SetBootModeZelvan(false), QString());
    QCOMPARE(board.runs, BoardOnModemLines::Runs::Firmware);
    QVERIFY(worker->ResetZelvan());
    QCOMPARE(board.runs, BoardOnModemLines::Runs::Firmware);
    QVERIFY(!board.boot0High());

    // After the close the board still runs its firmware and a later reset (button, watchdog) starts it
    // again: BOOT0 at its firmware level, RESET released.
    QCOMPARE(worker->closeDev(), qint16(1));
    worker.reset();
    if (slave.mode().c_cflag & HUPCL)
        board.hangUp();
    QCOMPARE(board.runs, BoardOnModemLines::Runs::Firmware);
    QVERIFY(!board.resetAsserted());
    QVERIFY(!board.boot0High());
    QCOMPARE(board.faults, QStringList());
}

void TestTtyLines::closeLeavesTheModeQuiet()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    // Another program held the port before, with line editing, echo, software flow control, hardware flow
    // control and hang-up at close, at 9600 baud.
    const SlaveSide slave(terminal.slavePath());
    QVERIFY(slave.fd() >= 0);
    termios before = slave.mode();
    before.c_lflag |= ICANON | ECHO | ECHOE | ECHONL;
    before.c_iflag |= IXON | IXOFF;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cflag |= HUPCL | CRTSCTS;
    ::cfsetspeed(&before, B9600);
    QVERIFY(slave.setMode(before));

    BoardOnModemLines board(SerialLineMapping::standard());
    auto bridge = bridgeOn(terminal.slavePath(), linesOf(board, SerialLineMapping::standard()));
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    // While held, a hang-up at the end of the program would not move the lines either.
    QCOMPARE(slave.mode().c_cflag & (HUPCL | CRTSCTS), tcflag_t(0));

    // The board keeps sending through the close.
    std::atomic<bool> sending{true};
    std::thread ticks([&] {
        while (sending) {
            terminal.write("Zelvan tick 69\r\n");
            QThread::msleep(2);
        }
    });
    QCOMPARE(bridge->close(handle), Bridge::Success);
    const termios after = slave.mode();
    sending = false;
    ticks.join();
    // The board's side of the pty reads what the port sent: nothing, also from what arrives after.
    terminal.write("Zelvan tick 70\r\n");
    QCOMPARE(receivedByBoard(terminal, 300), QByteArray());

    // The mode is the one the port had, but for echo, XOFF and what moves the lines.
    QCOMPARE(after.c_lflag & (ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE), tcflag_t(0));
    QCOMPARE(after.c_iflag & IXOFF, tcflag_t(0));
    QCOMPARE(after.c_cflag & (HUPCL | CRTSCTS), tcflag_t(0));
    QCOMPARE(after.c_lflag & ICANON, tcflag_t(ICANON));
    QCOMPARE(after.c_iflag & IXON, tcflag_t(IXON));
    QCOMPARE(after.c_oflag & (OPOST | ONLCR), tcflag_t(OPOST | ONLCR));
    QCOMPARE(::cfgetospeed(&after), speed_t(B9600));
}

void TestTtyLines::receptionOutlastsAStalledWorker()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    BoardOnModemLines board(SerialLineMapping::standard());
    auto bridge = bridgeOn(terminal.slavePath(), linesOf(board, SerialLineMapping::standard()));
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);

    // A full stream at 115200 baud (11.52 bytes a millisecond) for 2.5 s while the worker reads nothing.
    // The bridge's FIFO holds a few hundred bytes: what the port does not take by then is lost, as on
    // the wire.
    constexpr int StreamBytes = 28800;
    constexpr int FifoBytes = 512;
    const QByteArray stream = pattern(StreamBytes);
    int lost = 0;
    std::thread flood([&] {
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        int handed = 0;
        while (sent < StreamBytes) {
            sent = qMin(StreamBytes, int(clock.nsecsElapsed() * 115200 / 10 / 1000000000));
            handed += terminal.write(stream.mid(handed, sent - handed));
            if (sent - handed > FifoBytes) {
                lost += sent - handed - FifoBytes;
                handed = sent - FifoBytes;
            }
            QThread::msleep(1);
        }
        // The FIFO's last bytes leave within its own wire time.
        QThread::msleep(100);
        handed += terminal.write(stream.mid(handed));
        lost += StreamBytes - handed;
    });
    flood.join();

    QByteArray received;
    QDeadlineTimer deadline(WaitMs);
    while (received.size() < StreamBytes - lost && !deadline.hasExpired()) {
        char buffer[4096];
        quint32 got = 0;
        QCOMPARE(bridge->read(handle, buffer, sizeof buffer, &got, nullptr), Bridge::Success);
        received.append(buffer, int(got));
        QThread::msleep(1);
    }
    QCOMPARE(lost, 0);
    QCOMPARE(received.size(), StreamBytes);
    QVERIFY(received == stream);
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestTtyLines::fullHostBufferIsOneErrorLine()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    const SlaveSide slave(terminal.slavePath());
    QVERIFY(slave.fd() >= 0);
    BoardOnModemLines board(SerialLineMapping::standard());
    auto bridge = bridgeOn(terminal.slavePath(), linesOf(board, SerialLineMapping::standard()));
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    LogRecorder log;

    // More than the host buffer holds, while nothing reads: the rest is dropped and counted.
    constexpr int Over = 1000;
    const QByteArray stream = pattern(TtyReception::HostBufferSize + Over);
    int handed = 0;
    QDeadlineTimer deadline(WaitMs);
    while (handed < stream.size() && !deadline.hasExpired()) {
        handed += terminal.write(stream.mid(handed));
        QThread::msleep(1);
    }
    QCOMPARE(handed, stream.size());
    // Everything has left the kernel's queue once the port reports none waiting there.
    QVERIFY(QTest::qWaitFor(
        [&] {
            int queued = -1;
            return ::ioctl(slave.fd(), FIONREAD, &queued) == 0 && queued == 0;
        },
        WaitMs));
    QTest::qWait(200);

    quint32 queued = 0;
    quint32 queueStatus = 0;
    QCOMPARE(bridge->checkRxQueue(handle, &queued, &queueStatus), Bridge::Success);
    QCOMPARE(queued, quint32(TtyReception::HostBufferSize));
    const QString line =
        QStringLiteral("%1: the host buffer of 65536 bytes was full; 1000 received bytes were "
                       "dropped")
            .arg(terminal.slavePath());
    QCOMPARE(log.count(QStringLiteral("were dropped")), 1);
    QCOMPARE(log.count(line), 1);

    // What was kept is the stream's start, in order; the next look says nothing more.
    QByteArray received(TtyReception::HostBufferSize, '\0');
    quint32 got = 0;
    QCOMPARE(bridge->read(handle, received.data(), quint32(received.size()), &got, nullptr), Bridge::Success);
    QCOMPARE(got, quint32(TtyReception::HostBufferSize));
    QVERIFY(received == stream.left(TtyReception::HostBufferSize));
    QCOMPARE(log.count(QStringLiteral("were dropped")), 1);
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestTtyLines::anyRateOfTheRange_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<Bridge::Status>("status");

    QTest::newRow("lowest") << Bridge::MinBaudRate << Bridge::Success;
    QTest::newRow("fixed 57600") << 57600u << Bridge::Success;
    QTest::newRow("between fixed rates: 250000") << 250000u << Bridge::Success;
    QTest::newRow("between fixed rates: 31250") << 31250u << Bridge::Success;
    QTest::newRow("between fixed rates: 1234") << 1234u << Bridge::Success;
    QTest::newRow("highest") << Bridge::MaxBaudRate << Bridge::Success;
    QTest::newRow("below the range") << Bridge::MinBaudRate - 1 << Bridge::InvalidBaudRate;
    QTest::newRow("above the range") << Bridge::MaxBaudRate + 1 << Bridge::InvalidBaudRate;
}

void TestTtyLines::anyRateOfTheRange()
{
    QFETCH(quint32, rate);
    QFETCH(Bridge::Status, status);
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    const SlaveSide slave(terminal.slavePath());
    BoardOnModemLines board(SerialLineMapping::standard());
    auto bridge = bridgeOn(terminal.slavePath(), linesOf(board, SerialLineMapping::standard()));
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);

    QCOMPARE(bridge->setBaudRate(handle, rate), status);
    // A pty keeps the rate it is given (a driver sets its bridge's nearest, which a pty cannot show).
    quint32 output = 0;
    quint32 input = 0;
    QCOMPARE(readTtySpeeds(slave.fd(), &output, &input), 0);
    const quint32 expected = status == Bridge::Success ? rate : Bridge::BoardBaudRate;
    QCOMPARE(output, expected);
    QCOMPARE(input, expected);
    // 1.5 stop bits, which termios cannot name, are taken too.
    QCOMPARE(bridge->setLineControl(handle, 0x0501), Bridge::Success);
    QCOMPARE(bridge->setLineControl(handle, 0x0801), Bridge::Success);
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestTtyLines::closeRestoresAnArbitraryRate()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    const SlaveSide slave(terminal.slavePath());
    QCOMPARE(setTtySpeed(slave.fd(), 250000), 0);
    BoardOnModemLines board(SerialLineMapping::standard());
    auto bridge = bridgeOn(terminal.slavePath(), linesOf(board, SerialLineMapping::standard()));
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    quint32 output = 0;
    quint32 input = 0;
    QCOMPARE(readTtySpeeds(slave.fd(), &output, &input), 0);
    QCOMPARE(output, Bridge::BoardBaudRate);
    QCOMPARE(bridge->close(handle), Bridge::Success);
    QCOMPARE(readTtySpeeds(slave.fd(), &output, &input), 0);
    QCOMPARE(output, 250000u);
    QCOMPARE(input, 250000u);
}

QTEST_GUILESS_MAIN(TestTtyLines)
#include "tst_tty_lines.moc"
