// The `tty` back end's parts: the boot-line mappings behind their seams, the frame formats, the port
// list from a fixed system list, and the data path, exclusive hold and lost port on pseudo-terminals.
#include "serial/RtsDtrBootLines.h"
#include "tests/support/FixedPortSource.h"
#include "tests/support/HeldPort.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PtySlaveSide.h"
#include "tools/zelvan-vboard/PseudoTerminal.h"
#include "tty/GpioChipBootLines.h"
#include "tty/TtyBridge.h"
#include "tty/TtyErrors.h"
#include "tty/TtyFrame.h"
#include "tty/TtyPortSelection.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

// Registering these two types lets QTest::addColumn and QFETCH carry Bridge::OpenFailure and Hold
// as data columns.
Q_DECLARE_METATYPE(Bridge::OpenFailure)
Q_DECLARE_METATYPE(Hold)

namespace {

// The mask that covers both the reset and the boot0 latch bits, for rows that drive both lines in
// one write.
constexpr quint8 BothLines = Bridge::LatchReset | Bridge::LatchBoot0;

// Records what the RTS/DTR lines are told, as "+DTR" (TIOCMBIS) and "-RTS" (TIOCMBIC).
class RecordingModemLines final : public ModemLines
{
public:
    // Each successful assert or release is appended in call order, so the tables can check both
    // which lines moved and in what order.
    QStringList calls;
    // An errno value that every call returns; while it is nonzero, no call is recorded, so a
    // failing write leaves calls unchanged.
    int failWith = 0;

    // Reports every signal as off and returns failWith; the "standard: both released" row relies
    // on this all-off reading.
    int modemLines(int *bits) override
    {
        *bits = 0;
        return failWith;
    }
    int assertModemLines(int bits) override { return record('+', bits); }
    int releaseModemLines(int bits) override { return record('-', bits); }

private:
    // Names only the single RTS or DTR bit; any other bit pattern is recorded as "?" so an
    // unexpected mask shows up in the comparison.
    int record(char sign, int bits)
    {
        if (failWith == 0)
            calls.append(QLatin1Char(sign) + QLatin1String(bits == TIOCM_RTS   ? "RTS"
                                                           : bits == TIOCM_DTR ? "DTR"
                                                                               : "?"));
        return failWith;
    }
};

// Appends each set of output values to a vector that the test owns, so the record outlives this
// object once GpioChipBootLines has taken it over.
class RecordingGpio final : public GpioOutputs
{
public:
    explicit RecordingGpio(QVector<Values> *written) : m_Written(written) {}
    // Works like RecordingModemLines::failWith: a nonzero value is returned and the values are not
    // recorded.
    int failWith = 0;

    int set(const Values &values) override
    {
        if (failWith == 0)
            m_Written->append(values);
        return failWith;
    }

private:
    // Not owned; the test's vector must outlive this object.
    QVector<Values> *m_Written;
};

// The boot-line chooser that every bridge in this file gets, built from the standard mapping,
// which the "unset" row of lineMapping_data shows as reset on DTR and boot0 on inverted RTS.
BootLinesChooser rtsDtrOnEveryPort()
{
    return systemBootLines(SerialLineMapping::standard());
}

// The system list holds only usbPorts, which is empty by default, so most tests reach their pty
// through a path pattern. The two default IDs decide which system records count as bridges.
std::unique_ptr<TtyBridge> bridgeOn(const QStringList &patterns, QVector<TtyPortRecord> usbPorts = {},
                                    QVector<UsbId> ids = {{0x10C4, 0xEA60}, {0x10C4, 0xEA61}})
{
    return std::make_unique<TtyBridge>(std::make_unique<FixedPortSource>(std::move(usbPorts)), std::move(ids),
                                       patterns, rtsDtrOnEveryPort());
}

// Any status other than Success becomes "<failed>", so a row comparison shows which field failed
// instead of stopping at the first call.
QString productString(BridgeLibrary &bridge, quint32 deviceNum, quint32 option)
{
    char text[Bridge::ProductStringSize];
    if (bridge.getProductString(deviceNum, text, option) != Bridge::Success)
        return QStringLiteral("<failed>");
    return QString::fromLatin1(text);
}

// What the board side of the pty receives until `count` bytes are there or the time is up.
QByteArray receivedByMaster(PseudoTerminal &terminal, int count)
{
    // Polls once per millisecond for at most ten seconds and asks only for the bytes still
    // missing, so it never reads past count. A short result is returned as it is, and the caller's
    // comparison shows the shortfall.
    QByteArray received;
    QDeadlineTimer deadline(10000);
    bool client = false;
    while (received.size() < count && !deadline.hasExpired()) {
        received += terminal.read(count - received.size(), &client);
        QThread::msleep(1);
    }
    return received;
}

// The bytes the port hands out until `count` are there or the time is up.
QByteArray readFromBridge(BridgeLibrary &bridge, Bridge::Handle handle, int count)
{
    // A read with nothing waiting succeeds with got 0 and the loop keeps polling; only a failing
    // status ends it early.
    QByteArray received;
    QDeadlineTimer deadline(10000);
    while (received.size() < count && !deadline.hasExpired()) {
        char buffer[256];
        quint32 got = 0;
        if (bridge.read(handle, buffer, sizeof buffer, &got, nullptr) != Bridge::Success)
            break;
        received.append(buffer, int(got));
        QThread::msleep(1);
    }
    return received;
}

} // namespace

// QtTest runs each _data slot before its test slot and calls the test once per row.
class TestTty : public QObject
{
    Q_OBJECT

private slots:
    void lineMapping_data();
    void lineMapping();
    void rtsDtrLines_data();
    void rtsDtrLines();
    void rtsDtrLineFailures();
    void gpioChipLines();
    void lineControl_data();
    void lineControl();

    void listing();
    void patternsNameOnlySerialPorts();
    void unreadableSystemListKeepsNamedPorts();
    void openHoldsThePortAndRestoresItsMode();
    void busyPort();
    void heldPortIsNotOpened_data();
    void heldPortIsNotOpened();
    void openFailureReasons_data();
    void openFailureReasons();
    void dataPath();
    void portVanishesMidWrite();
    void plainPtyHasNoBootLines();
    void unusableGpioChipSaysWhy();
};

void TestTty::lineMapping_data()
{
    // Each row gives the text to parse, the mapping expected back and whether an error message is
    // expected.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("resetSignal");
    QTest::addColumn<bool>("resetInverted");
    QTest::addColumn<int>("boot0Signal");
    QTest::addColumn<bool>("boot0Inverted");
    QTest::addColumn<bool>("error");

    // The standard wiring: DTR to NRST, RTS to BOOT0, both straight.
    QTest::newRow("unset") << "" << TIOCM_DTR << false << TIOCM_RTS << true << false;
    QTest::newRow("standard spelled out")
        << "reset=dtr,boot0=!rts" << TIOCM_DTR << false << TIOCM_RTS << true << false;
    // The blanks around names and values and the capital RTS show that the parser trims and
    // ignores case.
    QTest::newRow("swapped, blanks, capitals")
        << " reset = RTS , boot0 = dtr " << TIOCM_RTS << false << TIOCM_DTR << false << false;
    QTest::newRow("both inverted") << "reset=!rts,boot0=!dtr" << TIOCM_RTS << true << TIOCM_DTR << true
                                   << false;
    // Setting only boot0 leaves reset at DTR and makes boot0 a plain RTS, with no inversion.
    QTest::newRow("boot0 only") << "boot0=rts" << TIOCM_DTR << false << TIOCM_RTS << false << false;
    // Each failing row expects the standard mapping back, so bad text leaves the default wiring in
    // place.
    QTest::newRow("unknown signal") << "reset=cts" << TIOCM_DTR << false << TIOCM_RTS << true << true;
    QTest::newRow("unknown line") << "boot1=rts" << TIOCM_DTR << false << TIOCM_RTS << true << true;
    QTest::newRow("no value") << "reset" << TIOCM_DTR << false << TIOCM_RTS << true << true;
    // reset=rts alone puts reset on the same RTS signal that boot0 keeps by default, so both lines
    // would share one signal, and that is an error.
    QTest::newRow("one signal for both") << "reset=rts" << TIOCM_DTR << false << TIOCM_RTS << true << true;
}

void TestTty::lineMapping()
{
    QFETCH(QString, text);
    QString error;
    // The error string is filled only on failure; an empty error is what the last column checks as
    // false.
    const SerialLineMapping mapping = SerialLineMapping::parse(text, &error);
    QTEST(mapping.reset.signal, "resetSignal");
    QTEST(mapping.reset.inverted, "resetInverted");
    QTEST(mapping.boot0.signal, "boot0Signal");
    QTEST(mapping.boot0.inverted, "boot0Inverted");
    QTEST(!error.isEmpty(), "error");
}

void TestTty::rtsDtrLines_data()
{
    // mask picks the latch bits that the write touches, and latch holds their values; calls is the
    // exact sequence of ioctls expected.
    QTest::addColumn<QString>("mapping");
    QTest::addColumn<quint8>("mask");
    QTest::addColumn<quint8>("latch");
    QTest::addColumn<QStringList>("calls");

    const quint8 reset = Bridge::LatchReset;
    const quint8 boot0 = Bridge::LatchBoot0;
    // A latch bit of 0 asserts its line.
    QTest::newRow("standard: RESET asserted") << "" << reset << quint8(0) << QStringList{"+DTR"};
    QTest::newRow("standard: RESET released") << "" << reset << reset << QStringList{"-DTR"};
    // In the standard mapping boot0 is inverted, so asserting BOOT0 (bit 0) clears RTS, and
    // releasing it (bit 1) sets RTS.
    QTest::newRow("standard: BOOT0 asserted") << "" << boot0 << quint8(0) << QStringList{"-RTS"};
    QTest::newRow("standard: BOOT0 released") << "" << boot0 << boot0 << QStringList{"+RTS"};
    QTest::newRow("standard: both asserted") << "" << BothLines << quint8(0) << QStringList{"+DTR", "-RTS"};
    // The stand-in reads both signals off: BOOT0 is high and moves only while RESET is held.
    QTest::newRow("standard: both released")
        << "" << BothLines << BothLines << QStringList{"+DTR", "+RTS", "-DTR"};
    // 0x0C has neither the reset bit nor the boot0 bit, so no signal moves and the write still
    // succeeds.
    QTest::newRow("standard: other pins") << "" << quint8(0x0C) << quint8(0) << QStringList{};
    QTest::newRow("swapped: RESET asserted")
        << "reset=rts,boot0=dtr" << reset << quint8(0) << QStringList{"+RTS"};
    QTest::newRow("swapped: BOOT0 asserted")
        << "reset=rts,boot0=dtr" << boot0 << quint8(0) << QStringList{"+DTR"};
    // With an inverted reset on RTS, asserting RESET clears RTS and releasing it sets RTS, the
    // reverse of the swapped, straight rows.
    QTest::newRow("inverted RESET asserted")
        << "reset=!rts,boot0=dtr" << reset << quint8(0) << QStringList{"-RTS"};
    QTest::newRow("inverted RESET released")
        << "reset=!rts,boot0=dtr" << reset << reset << QStringList{"+RTS"};
}

void TestTty::rtsDtrLines()
{
    QFETCH(QString, mapping);
    QFETCH(quint8, mask);
    QFETCH(quint8, latch);
    QString error;
    RecordingModemLines modem;
    RtsDtrBootLines lines(modem, SerialLineMapping::parse(mapping, &error));
    // A failing parse would hand back the standard mapping, so this check keeps a typo in the
    // table from passing silently.
    QVERIFY(error.isEmpty());
    QCOMPARE(lines.write(mask, latch, &error), Bridge::Success);
    QTEST(modem.calls, "calls");
}

// An ioctl failure becomes a bridge status by errno, ENOTTY as FunctionNotSupported and EIO as
// DeviceIoFailed. The message names the ioctl and the signal, followed by the system's text for
// the errno.
void TestTty::rtsDtrLineFailures()
{
    RecordingModemLines modem;
    RtsDtrBootLines lines(modem, SerialLineMapping::standard());
    QString error;
    modem.failWith = ENOTTY;
    QCOMPARE(lines.write(Bridge::LatchReset, 0, &error), Bridge::FunctionNotSupported);
    QCOMPARE(error, QStringLiteral("TIOCMBIS DTR: Inappropriate ioctl for device"));
    modem.failWith = EIO;
    // Under the standard mapping, asserting BOOT0 is a TIOCMBIC on RTS because the line is
    // inverted.
    QCOMPARE(lines.write(Bridge::LatchBoot0, 0, &error), Bridge::DeviceIoFailed);
    QCOMPARE(error, QStringLiteral("TIOCMBIC RTS: Input/output error"));
}

void TestTty::gpioChipLines()
{
    // Each recorded Values is {reset line, boot0 line}; the first expected entry, {0, 1}, shows
    // that both lines start at 1.
    QVector<GpioOutputs::Values> written;
    auto outputs = std::make_unique<RecordingGpio>(&written);
    // This raw pointer stays valid because lines owns the object for the rest of the test.
    RecordingGpio *gpio = outputs.get();
    GpioChipBootLines lines(std::move(outputs));
    QString error;

    // Line n is latch bit n, with the value as written; the other line keeps its value.
    QCOMPARE(lines.write(Bridge::LatchReset, 0, &error), Bridge::Success);
    QCOMPARE(lines.write(Bridge::LatchBoot0, 0, &error), Bridge::Success);
    QCOMPARE(lines.write(Bridge::LatchReset, Bridge::LatchReset, &error), Bridge::Success);
    QCOMPARE(lines.write(0x0C, 0, &error), Bridge::Success);
    // Trace: reset to 0 gives {0,1}; boot0 to 0 gives {0,0}; reset released gives {1,0}; mask 0x0C
    // moves neither line but still writes the unchanged {1,0}.
    const QVector<GpioOutputs::Values> expected{{0, 1}, {0, 0}, {1, 0}, {1, 0}};
    QCOMPARE(written, expected);

    // An unplugged bridge: the lines keep what they had, and the next write starts from there.
    gpio->failWith = ENODEV;
    QCOMPARE(lines.write(Bridge::LatchBoot0, Bridge::LatchBoot0, &error), Bridge::DeviceIoFailed);
    QCOMPARE(error, QStringLiteral("gpiod_line_set_value_bulk: No such device"));
    gpio->failWith = 0;
    // The failed boot0=1 write was not kept: this write starts from {1,0}, so clearing reset gives
    // {0,0}, not {0,1}.
    QCOMPARE(lines.write(Bridge::LatchReset, 0, &error), Bridge::Success);
    QCOMPARE(written.last(), (GpioOutputs::Values{0, 0}));
}

void TestTty::lineControl_data()
{
    // The accepted words show the layout: the high byte is the data bits (5 to 8). The next nibble
    // is parity (0 none, 1 odd, 2 even, 3 mark, 4 space), and the low nibble is stop bits (0 one,
    // 1 one and a half, 2 two). frame 0 marks a word that must be refused.
    QTest::addColumn<quint16>("word");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<uint>("frame");

    QTest::newRow("8N1") << Bridge::LineControl8N1 << true << uint(CS8);
    QTest::newRow("8E1") << Bridge::LineControl8E1 << true << uint(CS8 | PARENB);
    QTest::newRow("7O2") << quint16(0x0712) << true << uint(CS7 | PARENB | PARODD | CSTOPB);
    // Mark parity is CMSPAR with PARODD, and space parity is CMSPAR alone.
    QTest::newRow("5 mark 1") << quint16(0x0530) << true << uint(CS5 | PARENB | CMSPAR | PARODD);
    QTest::newRow("6 space 1") << quint16(0x0640) << true << uint(CS6 | PARENB | CMSPAR);
    // termios has no one and a half stop bits, so that setting comes out as CSTOPB.
    QTest::newRow("1.5 stop bits") << quint16(0x0801) << true << uint(CS8 | CSTOPB);
    QTest::newRow("stop bits 3") << quint16(0x0803) << false << 0u;
    QTest::newRow("9 data bits") << quint16(0x0900) << false << 0u;
    QTest::newRow("4 data bits") << quint16(0x0400) << false << 0u;
    QTest::newRow("parity 5") << quint16(0x0850) << false << 0u;
}

void TestTty::lineControl()
{
    QFETCH(quint16, word);
    QFETCH(uint, frame);
    // Only these flags make up the frame; the test checks that applyLineControl changes nothing
    // else.
    const tcflag_t frameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    // The other bits of c_cflag stay as they are; a refused word changes nothing.
    tcflag_t cflag = CLOCAL | CREAD | CS8 | PARENB | CSTOPB;
    // The starting flags already hold parity and two stop bits, so 8N1 must clear PARENB and
    // CSTOPB for its frame to equal CS8 alone.
    const tcflag_t before = cflag;
    QTEST(applyLineControl(word, &cflag), "accepted");
    QCOMPARE(cflag & ~frameBits, before & ~frameBits);
    if (frame != 0)
        QCOMPARE(uint(cflag & frameBits), frame);
    else
        QCOMPARE(cflag, before);
}

// "/dev/pts/*" matches /dev/pts/ptmx too, which is no port; a path that names nothing, or no serial
// port, is told by its name.
void TestTty::patternsNameOnlySerialPorts()
{
    // The pty gives the test a real serial node to match by pattern.
    PseudoTerminal pty;
    QString error;
    QVERIFY2(pty.open(&error), qPrintable(error));
    QStringList listed;
    // No system records and no IDs are passed, so only the patterns can name ports here.
    for (const ListedTtyPort &port : selectTtyPorts({}, {}, {QStringLiteral("/dev/pts/*"), "/dev/ptmx"}))
        listed.append(port.record.path);
    QVERIFY2(listed.contains(pty.slavePath()), qPrintable(listed.join(' ')));
    QVERIFY2(!listed.contains("/dev/pts/ptmx") && !listed.contains("/dev/ptmx"),
             qPrintable(listed.join(' ')));

    QTemporaryDir folder;
    const QString file = folder.filePath("notes.txt");
    // Opening for writing creates the file, so the path exists but is not a tty.
    QFile(file).open(QIODevice::WriteOnly);
    // Only the three paths shown give a problem, in the order given. The live pty gives none, and
    // so does the wildcard that matches nothing, which is not reported.
    QCOMPARE(ttyPatternProblems({"/nonexistent/ttyX", "/dev/ptmx", file, pty.slavePath(), "/dev/ttyNONE*"}),
             QStringList({"/nonexistent/ttyX does not exist", "/dev/ptmx is no serial port",
                          file + " is no serial port"}));
}

void TestTty::listing()
{
    // plain has no system record, while adapter has an FTDI record whose IDs are not in the
    // bridge's list.
    PseudoTerminal plain;
    PseudoTerminal adapter;
    QString error;
    QVERIFY2(plain.open(&error) && adapter.open(&error), qPrintable(error));
    QTemporaryDir links;
    // The link is named like a by-id entry; the "usb-FTDI*" pattern matches it, and it resolves to
    // the adapter's path, which is also named directly.
    QVERIFY(QFile::link(adapter.slavePath(), links.filePath("usb-FTDI_FT232R_A1-if00-port0")));

    // Bridges by their IDs, ordered by bus and port numbers (port 10 after port 9), an FTDI adapter
    // that only a pattern names (by a link, and twice), and a pty named by its path.
    const QVector<TtyPortRecord> system{
        FixedPortSource::usbPort("/dev/ttyUSB3", 0x10C4, 0xEA60, 1, "1-10", "ZV000003", "Zelvan Mini"),
        FixedPortSource::usbPort("/dev/ttyUSB1", 0x10C4, 0xEA60, 1, "1-9", "ZV000001", "Zelvan Mini",
                                 "/dev/gpiochip4"),
        FixedPortSource::usbPort("/dev/ttyUSB0", 0x10C4, 0xEA61, 2, "2-1", "", "CP2102N"),
        FixedPortSource::usbPort("/dev/ttyUSB2", 0x1234, 0x5678, 1, "1-1.4", "OWN1", "Own IDs"),
        FixedPortSource::usbPort(adapter.slavePath(), 0x0403, 0x6001, 1, "1-2", "A1", "FT232R USB UART"),
        FixedPortSource::usbPort("/dev/ttyACM0", 0x0483, 0x5740, 1, "1-3", "CDC1", "Virtual COM Port"),
    };
    // The arguments are the system list, the IDs that make a record a bridge, the path patterns
    // and the boot-line chooser.
    TtyBridge bridge(
        std::make_unique<FixedPortSource>(system), {{0x10C4, 0xEA60}, {0x10C4, 0xEA61}, {0x1234, 0x5678}},
        {plain.slavePath(), links.filePath("usb-FTDI*"), adapter.slavePath(), "/nonexistent/tty*"},
        rtsDtrOnEveryPort());
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QStringList rows;
    for (quint32 number = 0; number < count; ++number) {
        rows.append(QStringList{productString(bridge, number, Bridge::ProductSerialNumber),
                                productString(bridge, number, Bridge::ProductDescription),
                                productString(bridge, number, Bridge::ProductLinkName),
                                productString(bridge, number, Bridge::ProductVid) + ":" +
                                    productString(bridge, number, Bridge::ProductPid)}
                        .join(QLatin1Char('|')));
    }
    // The trace of the order: bus 1 ports 1.4, 2, 9 and 10 compare by number, then bus 2, then the
    // plain pty with no system record comes last. /dev/ttyACM0 is absent because neither an ID nor
    // a pattern names it. The adapter, named twice, appears once.
    const QStringList expected{
        "OWN1|Own IDs|tty:/dev/ttyUSB2|1234:5678",
        "A1|FT232R USB UART|tty:" + adapter.slavePath() + "|0403:6001",
        "ZV000001|Zelvan Mini|tty:/dev/ttyUSB1|10C4:EA60",
        "ZV000003|Zelvan Mini|tty:/dev/ttyUSB3|10C4:EA60",
        // Without a serial number the path tells the port apart.
        "/dev/ttyUSB0|CP2102N|tty:/dev/ttyUSB0|10C4:EA61",
        plain.slavePath() + "|Serial port|tty:" + plain.slavePath() + "|0000:0000",
    };
    QCOMPARE(rows, expected);
    char text[Bridge::ProductStringSize];
    // Device numbers run from 0 to count-1, so count itself is not found; an option past
    // ProductPid is an invalid parameter.
    QCOMPARE(bridge.getProductString(count, text, Bridge::ProductSerialNumber), Bridge::DeviceNotFound);
    QCOMPARE(bridge.getProductString(0, text, Bridge::ProductPid + 1), Bridge::InvalidParameter);

    // Nothing listed is an error, as on the other back ends.
    auto empty = bridgeOn({"/nonexistent/tty*"});
    // count is also set to 0 on this failure.
    QCOMPARE(empty->getNumDevices(&count), Bridge::DeviceNotFound);
    QCOMPARE(count, 0u);
}

void TestTty::unreadableSystemListKeepsNamedPorts()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    auto source = std::make_unique<FixedPortSource>(QVector<TtyPortRecord>{
        FixedPortSource::usbPort("/dev/ttyUSB0", 0x10C4, 0xEA60, 1, "1-1", "ZV1", "Zelvan Mini")});
    FixedPortSource *system = source.get();
    TtyBridge bridge(std::move(source), {{0x10C4, 0xEA60}}, {terminal.slavePath()}, rtsDtrOnEveryPort());
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 2u);
    // Once the system list cannot be read, the USB record drops out but the pattern-named pty
    // stays, and it moves to number 0.
    system->setReadable(false);
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);
    QCOMPARE(productString(bridge, 0, Bridge::ProductSerialNumber), terminal.slavePath());
}

void TestTty::openHoldsThePortAndRestoresItsMode()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    // A mode another program left on the port: line editing, echo, 9600 baud.
    const SlaveSide slave(terminal.slavePath());
    QVERIFY(slave.fd() >= 0);
    termios mode = slave.mode();
    mode.c_lflag |= ICANON | ECHO;
    ::cfsetspeed(&mode, B9600);
    QCOMPARE(::tcsetattr(slave.fd(), TCSANOW, &mode), 0);

    auto bridge = bridgeOn({terminal.slavePath()});
    // Opening sets a raw mode: no line editing or echo, 115200 baud, 8 data bits and no hardware
    // flow control.
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    mode = slave.mode();
    QCOMPARE(mode.c_lflag & (ICANON | ECHO), tcflag_t(0));
    QCOMPARE(::cfgetospeed(&mode), speed_t(B115200));
    QVERIFY(!(mode.c_cflag & CRTSCTS));
    QCOMPARE(mode.c_cflag & CSIZE, tcflag_t(CS8));

    // One handle at a time; the port is free again after the close.
    Bridge::Handle second = Bridge::NoHandle;
    // While the handle is open, the same device number cannot be opened again.
    QCOMPARE(bridge->open(0, &second), Bridge::DeviceNotFound);
    QCOMPARE(bridge->close(handle), Bridge::Success);
    // A handle is valid for one close only.
    QCOMPARE(bridge->close(handle), Bridge::InvalidHandle);
    // The mode comes back, but for the echo, which would send the board's output back to it.
    mode = slave.mode();
    QCOMPARE(mode.c_lflag & (ICANON | ECHO), tcflag_t(ICANON));
    QCOMPARE(::cfgetospeed(&mode), speed_t(B9600));
    const Bridge::Handle again = openFirst(*bridge);
    QVERIFY(again != Bridge::NoHandle);
    QCOMPARE(bridge->close(again), Bridge::Success);
}

void TestTty::openFailureReasons_data()
{
    // Each errno from an open maps to the reason reported to the caller.
    QTest::addColumn<int>("error");
    QTest::addColumn<Bridge::OpenFailure>("reason");
    QTest::newRow("locked elsewhere") << EWOULDBLOCK << Bridge::OpenFailure::Busy;
    QTest::newRow("TIOCEXCL elsewhere") << EBUSY << Bridge::OpenFailure::Busy;
    QTest::newRow("no dialout") << EACCES << Bridge::OpenFailure::Permission;
    QTest::newRow("not permitted") << EPERM << Bridge::OpenFailure::Permission;
    QTest::newRow("node removed") << ENOENT << Bridge::OpenFailure::Gone;
    QTest::newRow("unplugged") << ENODEV << Bridge::OpenFailure::Gone;
    QTest::newRow("hung up") << EIO << Bridge::OpenFailure::Gone;
    // An errno outside the listed ones, here EMFILE, falls back to BusError.
    QTest::newRow("other") << EMFILE << Bridge::OpenFailure::BusError;
}

void TestTty::openFailureReasons()
{
    QFETCH(int, error);
    QTEST(ttyOpenFailureOf(error), "reason");
}

void TestTty::busyPort()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    LogRecorder log;
    const QString busy =
        QStringLiteral("TtyBridge::open: %1 is busy: another program holds it").arg(terminal.slavePath());

    // Another loader holds the port; this one's open is refused, with one line while it stays so.
    auto first = bridgeOn({terminal.slavePath()});
    auto second = bridgeOn({terminal.slavePath()});
    const Bridge::Handle held = openFirst(*first);
    QVERIFY(held != Bridge::NoHandle);
    QCOMPARE(openFirst(*second), Bridge::NoHandle);
    QCOMPARE(second->lastOpenFailure(), Bridge::OpenFailure::Busy);
    QCOMPARE(openFirst(*second), Bridge::NoHandle);
    // The second refusal adds no log line: the busy message is written once while the port stays
    // busy.
    QCOMPARE(log.count(busy), 1);
    QCOMPARE(first->close(held), Bridge::Success);
    // The first bridge's close frees the port, so the same bridge that was refused can now open
    // it.
    const Bridge::Handle mine = openFirst(*second);
    QVERIFY(mine != Bridge::NoHandle);
    QCOMPARE(second->close(mine), Bridge::Success);

    // A program that holds the port as we do; the refused open leaves its hold as it was.
    const int fd = ::open(QFile::encodeName(terminal.slavePath()).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // TIOCEXCL makes the kernel refuse further opens of the tty with EBUSY for processes without
    // root rights.
    QCOMPARE(::ioctl(fd, TIOCEXCL), 0);
    QCOMPARE(openFirst(*second), Bridge::NoHandle);
    // The port had been open to this bridge in between, so the new busy spell logs a second line.
    QCOMPARE(log.count(busy), 2);
    int exclusive = 0;
    QCOMPARE(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    // The refused open must not have cleared the other program's exclusive mode.
    QCOMPARE(exclusive, 1);
    // The exclusive mode is cleared before the close so that the next open can succeed.
    QCOMPARE(::ioctl(fd, TIOCNXCL), 0);
    ::close(fd);
    QVERIFY(openFirst(*second) != Bridge::NoHandle);
}

void TestTty::heldPortIsNotOpened_data()
{
    QTest::addColumn<Hold>("hold");
    // holder is the start of the holder's description in the log line, with %1 for the holding
    // child's process ID.
    QTest::addColumn<QString>("holder");
    // TIOCEXCL keeps none of these out (and keeps out nobody for root): the kernel would take the open and
    // raise RTS and DTR on the other program's board before our flock could fail.
    QTest::newRow("flock") << Hold::Flock << "lock (flock) of process %1 (";
    QTest::newRow("fcntl lock") << Hold::Fcntl << "lock (fcntl) of process %1 (";
    QTest::newRow("open without a lock") << Hold::OpenOnly << "open in process %1 (";
}

// A port another program holds is refused before it is opened: no open reaches the node while it is held.
void TestTty::heldPortIsNotOpened()
{
    QFETCH(Hold, hold);
    QFETCH(QString, holder);
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    // The child takes its hold before the inotify watch exists, so its own open never reaches the
    // event queue.
    HoldingChild child(terminal.slavePath(), hold);
    QVERIFY(child.pid() > 0);
    // Every open of the node from now on shows here.
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(opens >= 0);
    QVERIFY(::inotify_add_watch(opens, QFile::encodeName(terminal.slavePath()).constData(), IN_OPEN) >= 0);

    LogRecorder log;
    auto bridge = bridgeOn({terminal.slavePath()});
    QCOMPARE(openFirst(*bridge), Bridge::NoHandle);
    QCOMPARE(bridge->lastOpenFailure(), Bridge::OpenFailure::Busy);
    QCOMPARE(openFirst(*bridge), Bridge::NoHandle);
    // The expected line breaks off right after the opening of the holder's description.
    const QString busy = QStringLiteral("TtyBridge::open: %1 is busy: another program holds it (%2")
                             .arg(terminal.slavePath(), holder.arg(child.pid()));
    QCOMPARE(log.count(busy), 1);
    char events[4096];
    // An empty non-blocking inotify queue gives -1 with EAGAIN, which shows that the refused opens
    // never touched the node.
    QCOMPARE(::read(opens, events, sizeof events), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);

    // Once the other program has let go, the port opens.
    child.release();
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    // This time the successful open leaves an IN_OPEN event in the queue.
    QVERIFY(::read(opens, events, sizeof events) > 0);
    QCOMPARE(bridge->close(handle), Bridge::Success);
    ::close(opens);
}

void TestTty::dataPath()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    const SlaveSide slave(terminal.slavePath());
    auto bridge = bridgeOn({terminal.slavePath()});
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);

    // Out to the board.
    const QByteArray request("\x7F\x00\xFF", 3);
    quint32 written = 0;
    QCOMPARE(bridge->write(handle, request.constData(), quint32(request.size()), &written, nullptr),
             Bridge::Success);
    QCOMPARE(written, quint32(request.size()));
    QCOMPARE(receivedByMaster(terminal, request.size()), request);

    // In from the board: counted by the queue check, handed out without waiting, nothing when empty.
    QByteArray answer(300, '\0');
    // char(i) wraps past 255, so the 300 bytes repeat the 0 to 255 pattern in part.
    for (int i = 0; i < answer.size(); ++i)
        answer[i] = char(i);
    QCOMPARE(terminal.write(answer), answer.size());
    quint32 queued = 0;
    quint32 queueStatus = 0;
    // The queue count is polled until all 300 bytes have crossed the pty, so the read below does
    // not race the transfer.
    QVERIFY(QTest::qWaitFor([&] {
        return bridge->checkRxQueue(handle, &queued, &queueStatus) == Bridge::Success && queued == 300u;
    }));
    QCOMPARE(readFromBridge(*bridge, handle, answer.size()), answer);
    char buffer[16];
    // got starts at 1 so that the check proves the empty read writes 0.
    quint32 got = 1;
    QCOMPARE(bridge->read(handle, buffer, sizeof buffer, &got, nullptr), Bridge::Success);
    QCOMPARE(got, 0u);

    // A flush of the receive side drops what waits.
    QCOMPARE(terminal.write("stale"), 5);
    QVERIFY(QTest::qWaitFor([&] {
        return bridge->checkRxQueue(handle, &queued, &queueStatus) == Bridge::Success && queued == 5u;
    }));
    // Both directions are flushed; only the receive side has bytes to drop here.
    QCOMPARE(bridge->flushBuffers(handle, Bridge::Flush, Bridge::Flush), Bridge::Success);
    QCOMPARE(bridge->checkRxQueue(handle, &queued, &queueStatus), Bridge::Success);
    QCOMPARE(queued, 0u);

    // Settings: a pty keeps the speed (not the frame, which lineControl checks); what no port can make
    // is refused.
    QCOMPARE(bridge->setBaudRate(handle, 57600), Bridge::Success);
    const termios mode = slave.mode();
    QCOMPARE(::cfgetospeed(&mode), speed_t(B57600));
    // 100 and 1000000 are outside what the bridge accepts.
    QCOMPARE(bridge->setBaudRate(handle, 100), Bridge::InvalidBaudRate);
    QCOMPARE(bridge->setBaudRate(handle, 1000000), Bridge::InvalidBaudRate);
    QCOMPARE(bridge->setLineControl(handle, Bridge::LineControl8E1), Bridge::Success);
    // 0x0803 asks for a stop-bit value that applyLineControl refuses, as the lineControl rows
    // show.
    QCOMPARE(bridge->setLineControl(handle, 0x0803), Bridge::InvalidParameter);

    // Arguments as the contract has them.
    QCOMPARE(bridge->read(handle, buffer, 0, &got, nullptr), Bridge::InvalidRequestLength);
    QCOMPARE(bridge->write(handle, buffer, Bridge::MaxWriteLength + 1, &written, nullptr),
             Bridge::InvalidRequestLength);
    // A non-null fifth argument asks for a mode that this back end does not support.
    QCOMPARE(bridge->read(handle, buffer, sizeof buffer, &got, buffer), Bridge::FunctionNotSupported);
    QCOMPARE(bridge->checkRxQueue(handle, nullptr, &queueStatus), Bridge::InvalidParameter);
    // Bit 0x10 lies outside the latch bits that writeLatch accepts.
    QCOMPARE(bridge->writeLatch(handle, 0x10, 0), Bridge::InvalidParameter);
    // handle + 1 was never handed out.
    QCOMPARE(bridge->read(handle + 1, buffer, sizeof buffer, &got, nullptr), Bridge::InvalidHandle);
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestTty::portVanishesMidWrite()
{
    // The terminal is held by pointer so that it can be destroyed while the bridge still has the
    // port open.
    auto terminal = std::make_unique<PseudoTerminal>();
    QString error;
    QVERIFY2(terminal->open(&error), qPrintable(error));
    const QString path = terminal->slavePath();
    const SlaveSide filler(path);
    QVERIFY(filler.fd() >= 0);
    auto bridge = bridgeOn({path});
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);

    // The board side reads nothing, so the terminal's queue fills and the next write waits for room
    // while the port goes away under it.
    const QByteArray block(4096, 'x');
    // The board side never reads, so these writes fill the kernel's queue toward it until a write
    // stops succeeding.
    while (::write(filler.fd(), block.constData(), size_t(block.size())) > 0) {
    }
    Bridge::Status status = Bridge::Success;
    std::thread writer([&] {
        quint32 written = 0;
        status = bridge->write(handle, block.constData(), quint32(block.size()), &written, nullptr);
    });
    // The pause gives the writer thread time to block waiting for room before the master side goes
    // away.
    QThread::msleep(50);
    // Destroying the terminal closes the master side, which ends the blocked write with
    // DeviceIoFailed.
    terminal.reset();
    writer.join();
    QCOMPARE(status, Bridge::DeviceIoFailed);

    // The port is gone for every later call, and from the list; the handle still closes.
    char buffer[16];
    quint32 got = 0;
    quint32 queueStatus = 0;
    QCOMPARE(bridge->read(handle, buffer, sizeof buffer, &got, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(bridge->checkRxQueue(handle, &got, &queueStatus), Bridge::DeviceIoFailed);
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchReset, 0), Bridge::DeviceIoFailed);
    // count starts at 1 so that the check shows it is written on failure.
    quint32 count = 1;
    QCOMPARE(bridge->getNumDevices(&count), Bridge::DeviceNotFound);
    // Closing must still free the handle, even though every other call now fails.
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestTty::plainPtyHasNoBootLines()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    LogRecorder log;
    auto bridge = bridgeOn({terminal.slavePath()});
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    // Opening a port without boot lines logs nothing; the problem shows up only when a latch write
    // asks for the lines.
    QVERIFY(log.lines().isEmpty());

    // At once, every time, with the reason; the data path stays usable.
    const QString line =
        QStringLiteral("ERROR[FileLoader]->TtyBridge::writeLatch: %1: no boot lines: the port has "
                       "neither a bridge's GPIO pins nor RTS/DTR (TIOCMGET: Inappropriate ioctl "
                       "for device)")
            .arg(terminal.slavePath());
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchReset, 0), Bridge::FunctionNotSupported);
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchBoot0, 0), Bridge::FunctionNotSupported);
    // Unlike the busy message, this error is logged on every call, so two writes give two
    // identical lines.
    QCOMPARE(log.lines(), (QStringList{line, line}));
    quint32 written = 0;
    // The failed latch writes leave the handle usable for data.
    QCOMPARE(bridge->write(handle, "x", 1, &written, nullptr), Bridge::Success);
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestTty::unusableGpioChipSaysWhy()
{
    PseudoTerminal terminal;
    QString error;
    QVERIFY2(terminal.open(&error), qPrintable(error));
    LogRecorder log;
    // A board's bridge whose gpiochip has gone between the listing and the open.
    auto bridge = bridgeOn({}, {FixedPortSource::usbPort(terminal.slavePath(), 0x10C4, 0xEA60, 1, "1-1",
                                                         "ZV1", "Zelvan Mini", "/nonexistent/gpiochip9")});
    const Bridge::Handle handle = openFirst(*bridge);
    // The open succeeds; the missing chip comes to light only when writeLatch tries to open it.
    QVERIFY(handle != Bridge::NoHandle);
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchReset, 0), Bridge::FunctionNotSupported);
    QCOMPARE(log.lines(),
             (QStringList{
                 QStringLiteral(
                     "ERROR[FileLoader]->TtyBridge::writeLatch: %1: the bridge's GPIO pins "
                     "(/nonexistent/gpiochip9) cannot be used (gpiod_chip_open: No such file or directory)")
                     .arg(terminal.slavePath())}));
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

// The tests use no widgets, so a GUI-less application is enough.
QTEST_GUILESS_MAIN(TestTty)
#include "tst_tty.moc"
