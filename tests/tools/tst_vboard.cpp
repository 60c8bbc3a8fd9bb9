// zelvan-vboard run as a program of its own: a client opens the pseudo-terminal it prints and talks to
// the board's system bootloader and firmware through it.
#include "firmware/BootloaderProtocol.h"
#include "firmware/IntelHexWriter.h"
#include "sim/DemoFirmware.h"
#include "sim/FirmwareProgram.h"
#include "sim/Stm32Flash.h"
#include "tests/support/HelpCheck.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int WaitMs = 20000;

// A running zelvan-vboard and a client of its terminal; the process is stopped on destruction.
class VboardClient
{
public:
    ~VboardClient()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        stop();
    }

    // Starts the tool and opens the terminal named on its first output line, in raw mode.
    bool start(const QStringList &arguments)
    {
        // The tool's path comes from the ZELVAN_VBOARD_EXE macro; start() expects the terminal's
        // path as the tool's first output line.
        m_Process.start(QStringLiteral(ZELVAN_VBOARD_EXE), arguments);
        QDeadlineTimer deadline(WaitMs);
        // Waits in 50 ms steps until a whole line can be read, the tool has ended or WaitMs is up.
        // A tool that exits at once on bad options ends the wait early, and its missing /dev/ line
        // makes start() fail.
        while (!m_Process.canReadLine() && m_Process.state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            m_Process.waitForReadyRead(50);
        const QByteArray path = m_Process.readLine().trimmed();
        // Empty output, a timeout and an error text all fail here. The process may still run, and
        // the destructor's stop() then ends it.
        if (!path.startsWith("/dev/"))
            return false;
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        m_Fd = ::open(path.constData(), O_RDWR | O_NOCTTY);
        termios mode{};
        // On failure the descriptor may already be open; the destructor closes it.
        if (m_Fd < 0 || ::tcgetattr(m_Fd, &mode) != 0)
            return false;
        ::cfmakeraw(&mode);
        // Applied at once with TCSANOW. cfmakeraw turned off echo, line editing and byte
        // translation and set 8 data bits without parity, so protocol bytes pass both ways
        // unchanged.
        return ::tcsetattr(m_Fd, TCSANOW, &mode) == 0;
    }

    bool send(const QByteArray &bytes)
    {
        // A single write; a partial write counts as failure, as does writing with m_Fd still -1.
        return ::write(m_Fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // What arrives until there are `count` bytes or the time is up.
    QByteArray receive(int count)
    {
        // Returns fewer than count bytes only when WaitMs runs out, so a caller's QCOMPARE catches
        // a short or silent answer.
        QByteArray received;
        QDeadlineTimer deadline(WaitMs);
        while (received.size() < count && !deadline.hasExpired()) {
            pollfd ready{m_Fd, POLLIN, 0};
            // Polls in 20 ms steps so the deadline is checked often; a timeout or poll error just
            // loops again.
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[256];
            // Reads no more than is still missing, so bytes meant for the next receive() stay in
            // the terminal.
            const ssize_t got =
                ::read(m_Fd, buffer, size_t(qMin<int>(int(sizeof buffer), count - received.size())));
            if (got > 0)
                received.append(buffer, int(got));
        }
        return received;
    }

    // SIGTERM, as a user's kill; the exit code, or -1 for a crash or a tool that does not end.
    int stop()
    {
        // The tool already ended on its own, as after bad options; its exit code is reported
        // without signalling it.
        if (m_Process.state() == QProcess::NotRunning)
            return m_Process.exitStatus() == QProcess::NormalExit ? m_Process.exitCode() : -1;
        m_Process.terminate();
        // A tool that ignores SIGTERM for WaitMs is killed and reported as -1.
        if (!m_Process.waitForFinished(WaitMs)) {
            m_Process.kill();
            m_Process.waitForFinished();
            return -1;
        }
        return m_Process.exitStatus() == QProcess::NormalExit ? m_Process.exitCode() : -1;
    }

    QProcess &process() { return m_Process; }

private:
    QProcess m_Process;
    int m_Fd = -1;
};

QByteArray bytes(std::initializer_list<quint8> values)
{
    QByteArray result;
    for (quint8 value : values)
        result.append(char(value));
    return result;
}

// A bootloader command is its code followed by BootloaderProtocol::complement of it.
QByteArray command(quint8 code)
{
    return bytes({code, BootloaderProtocol::complement(code)});
}

// A small image that names its firmware.
QByteArray markedImage(const QByteArray &identification)
{
    // Inserting at 16 grows the array, and left(64) cuts it back. For "Pty Test 2.5" the marker
    // "ZELVAN-FW:" plus 12 characters plus the NUL takes bytes 16 to 38. An identification beyond
    // 37 characters would lose its end.
    QByteArray image(64, char(0x5A));
    image.replace(16, 0, "ZELVAN-FW:" + identification + '\0');
    return image.left(64);
}

} // namespace

class tst_Vboard : public QObject
{
    Q_OBJECT

private slots:
    void bootloaderAnswersOnThePty();
    void firmwareBanner_data();
    void firmwareBanner();
    void writtenFirmwareRunsAfterGoAndIsSaved();
    void badOptions_data();
    void badOptions();
    void usbipWithoutVhciRefuses();
    void version();
    void help();

private:
    // One temporary folder for all test functions; the files written by the _data functions live
    // here while their rows run.
    QTemporaryDir m_Dir;
};

void tst_Vboard::bootloaderAnswersOnThePty()
{
    // The client sends without parity; the bootloader still takes the bytes.
    VboardClient board;
    // A client byte of the Sync value must be answered with Ack before any command is sent.
    QVERIFY(board.start({QStringLiteral("--bootloader"), QStringLiteral("--instant")}));
    QVERIFY(board.send(bytes({BootloaderProtocol::Sync})));
    QCOMPARE(board.receive(1), bytes({BootloaderProtocol::Ack}));
    QVERIFY(board.send(command(BootloaderProtocol::CmdGetId)));
    QCOMPARE(board.receive(5), bytes({0x79, 0x01, 0x04, 0x10, 0x79}));
    // Exit code 0 after SIGTERM: the tool is expected to end normally when killed politely.
    QCOMPARE(board.stop(), 0);
}

void tst_Vboard::firmwareBanner_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("identification");

    const QString image = m_Dir.filePath(QStringLiteral("marked.bin"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(markedImage("Pty Test 2.5")) == 64);
    file.close();

    // Without options the tool runs its demo firmware, whose banner carries
    // DemoFirmwareIdentification.
    QTest::newRow("demo firmware, real time") << QStringList() << QByteArray(DemoFirmwareIdentification);
    QTest::newRow("flash from a file, instant")
        << QStringList{QStringLiteral("--flash-in"), image, QStringLiteral("--instant")}
        << QByteArray("Pty Test 2.5");
    // A HEX file is converted, not loaded as text.
    const QString hex = m_Dir.filePath(QStringLiteral("marked.hex"));
    QFile hexFile(hex);
    // The same kind of marked image as HEX text placed at FlashBase; the banner must still show
    // the identification, proving the file was converted.
    const QByteArray hexText = hexFileText(markedImage("Pty Test 2.6"), BootloaderProtocol::FlashBase);
    QVERIFY(hexFile.open(QIODevice::WriteOnly) && hexFile.write(hexText) == hexText.size());
    hexFile.close();
    QTest::newRow("flash from a HEX file, instant")
        << QStringList{QStringLiteral("--flash-in"), hex, QStringLiteral("--instant")}
        << QByteArray("Pty Test 2.6");
}

void tst_Vboard::firmwareBanner()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, identification);

    // The banner went out before the client came; the bridge kept it.
    VboardClient board;
    QVERIFY(board.start(arguments));
    // receive() takes exactly the banner's length, so any extra or missing byte shows up in the
    // comparison.
    const QByteArray banner = FirmwareProgram::bannerText(identification);
    QCOMPARE(board.receive(banner.size()), banner);
    QCOMPARE(board.stop(), 0);
}

void tst_Vboard::writtenFirmwareRunsAfterGoAndIsSaved()
{
    // Real time: the Go's ACK (8E1) is still on the wire when the chip switches to its firmware (8N1);
    // both must reach the client unchanged.
    const QString saved = m_Dir.filePath(QStringLiteral("saved.bin"));
    VboardClient board;
    QVERIFY(board.start(
        {QStringLiteral("--bootloader"), QStringLiteral("--erased"), QStringLiteral("--flash-out"), saved}));
    const QByteArray ack = bytes({BootloaderProtocol::Ack});
    // Four address bytes and their XOR checksum: 0x08 ^ 0x00 ^ 0x00 ^ 0x00 = 0x08.
    const QByteArray flashBase = bytes({0x08, 0x00, 0x00, 0x00, 0x08});
    QVERIFY(board.send(bytes({BootloaderProtocol::Sync})));
    QCOMPARE(board.receive(1), ack);

    const QByteArray image = markedImage("Pty Test 3.1");
    // The data block starts with the count less one (63 for the 64-byte image), and its checksum
    // is the XOR of that count and every image byte.
    QByteArray data = bytes({quint8(image.size() - 1)}) + image;
    quint8 checksum = 0;
    for (char byte : data)
        checksum ^= quint8(byte);
    data.append(char(checksum));
    // Write Memory is sent in three parts, and each part must be acknowledged before the next goes
    // out.
    for (const QByteArray &frame : {command(BootloaderProtocol::CmdWriteMemory), flashBase, data}) {
        QVERIFY(board.send(frame));
        QCOMPARE(board.receive(1), ack);
    }

    QVERIFY(board.send(command(BootloaderProtocol::CmdGo)));
    QCOMPARE(board.receive(1), ack);
    // After Go, its address; the Ack and the firmware's banner are read in one receive, with no
    // byte lost or changed between them.
    QVERIFY(board.send(flashBase));
    const QByteArray expected = ack + FirmwareProgram::bannerText("Pty Test 3.1");
    QCOMPARE(board.receive(expected.size()), expected);

    QCOMPARE(board.stop(), 0);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // --flash-out saves the whole flash. Only the written 64 bytes differ, and the rest reads back
    // as 0xFF.
    QCOMPARE(file.readAll(), image + QByteArray(Stm32Flash::Size - image.size(), char(0xFF)));
}

void tst_Vboard::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    // named is text the tool's error output must contain.
    QTest::addColumn<QString>("named");

    const QString tooLarge = m_Dir.filePath(QStringLiteral("large.bin"));
    QFile file(tooLarge);
    // One byte larger than the flash; used both for the size error and for the erased-plus-file
    // conflict.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(Stm32Flash::Size + 1, 0)) > 0);
    file.close();

    QTest::newRow("both time modes") << QStringList{QStringLiteral("--instant"),
                                                    QStringLiteral("--real-time")}
                                     << QStringLiteral("--instant");
    // With both options, the message must name --erased even though the file is also too large.
    QTest::newRow("erased and a flash file")
        << QStringList{QStringLiteral("--erased"), QStringLiteral("--flash-in"), tooLarge}
        << QStringLiteral("--erased");
    QTest::newRow("flash file missing")
        << QStringList{QStringLiteral("--flash-in"), m_Dir.filePath(QStringLiteral("none.bin"))}
        << QStringLiteral("none.bin");
    QTest::newRow("flash file larger than the flash")
        << QStringList{QStringLiteral("--flash-in"), tooLarge} << QStringLiteral("larger than the flash");
    QTest::newRow("flash file is a folder")
        << QStringList{QStringLiteral("--flash-in"), m_Dir.path()} << QStringLiteral("not a file");
    const QString brokenHex = m_Dir.filePath(QStringLiteral("broken.hex"));
    QFile broken(brokenHex);
    // In Intel HEX a record starting :10 declares 16 data bytes; as :11 it declares 17 while still
    // holding 16, which the conversion is expected to report as code -5.
    QVERIFY(broken.open(QIODevice::WriteOnly) &&
            broken.write(
                hexFileText(QByteArray(64, 'x'), BootloaderProtocol::FlashBase).replace(":10", ":11")) > 0);
    broken.close();
    QTest::newRow("flash file a broken HEX file")
        << QStringList{QStringLiteral("--flash-in"), brokenHex}
        << QStringLiteral("broken.hex is refused by the HEX conversion with code -5: line 2 is malformed");
    QTest::newRow("save into a missing folder")
        << QStringList{QStringLiteral("--flash-out"), m_Dir.filePath(QStringLiteral("no/such/flash.bin"))}
        << QStringLiteral("--flash-out");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--reset-to")}
                                    << QStringLiteral("reset-to");
    QTest::newRow("usbip with a pty option")
        << QStringList{QStringLiteral("--usbip"), QStringLiteral("--bootloader")}
        << QStringLiteral("--bootloader is for the pseudo-terminal's board");
    QTest::newRow("control without usbip")
        << QStringList{QStringLiteral("--control"), m_Dir.filePath(QStringLiteral("fifo"))}
        << QStringLiteral("go with --usbip");
    QTest::newRow("host bytes into a missing folder")
        << QStringList{QStringLiteral("--usbip"), QStringLiteral("--host-bytes"),
                       m_Dir.filePath(QStringLiteral("no/such"))}
        << QStringLiteral("--host-bytes");
}

void tst_Vboard::usbipWithoutVhciRefuses()
{
    // With vhci-hcd loaded the tool would not refuse, so the test has nothing to check.
    if (QFileInfo::exists(QStringLiteral("/sys/devices/platform/vhci_hcd.0")))
        QSKIP("this machine has vhci-hcd loaded");
    QProcess tool;
    // The tool gets an empty standard input instead of the test's own.
    tool.setStandardInputFile(QProcess::nullDevice());
    tool.start(QStringLiteral(ZELVAN_VBOARD_EXE), {QStringLiteral("--usbip"), QStringLiteral("--control"),
                                                   m_Dir.filePath(QStringLiteral("control"))});
    QVERIFY(tool.waitForFinished(WaitMs));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY(tool.readAllStandardOutput().isEmpty());
    const QByteArray error = tool.readAllStandardError();
    // Exactly one line of error output, and nothing on standard output.
    QCOMPARE(error.count('\n'), 1);
    QVERIFY2(error.startsWith("zelvan-vboard: no vhci-hcd here") && error.contains("modprobe vhci-hcd"),
             error.constData());
    // Nothing was made on the way out.
    QVERIFY(!QFileInfo::exists(m_Dir.filePath(QStringLiteral("control"))));
}

void tst_Vboard::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);

    VboardClient board;
    // The tool exits before printing a terminal path, so start() fails, and stop() then returns
    // the exit code it already ended with.
    QVERIFY(!board.start(arguments));
    QCOMPARE(board.stop(), 2);
    QVERIFY(board.process().readAllStandardOutput().isEmpty());
    QVERIFY2(QString::fromUtf8(board.process().readAllStandardError()).contains(named), qPrintable(named));
}

void tst_Vboard::version()
{
    QProcess process;
    process.start(QStringLiteral(ZELVAN_VBOARD_EXE), {QStringLiteral("--version")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("zelvan-vboard 1.0.2\n"));
}

// It fits an 80-column terminal, and so does the man page made from it.
void tst_Vboard::help()
{
    QProcess process;
    process.start(QStringLiteral(ZELVAN_VBOARD_EXE), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(help.contains(QStringLiteral("stm32flash -m 8n1")) && help.contains(QStringLiteral("--usbip")),
             qPrintable(help));
    // helpFaults returns one line per problem found in the help text; the joined list is the
    // failure message.
    const QStringList faults = helpFaults(help, QStringLiteral("zelvan-vboard"));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_Vboard)
#include "tst_vboard.moc"
