// zelvan-cli read and unprotect, and the protection named where a flash fails on it: the built program
// against virtual boards whose flash and protection are kept in a folder of the test, and, for a board
// pulled off the bus in the middle of an unprotect or of a write, the command's own code against a board
// of the test.
#include "firmware/BootloaderProtocol.h"
#include "firmware/IntelHexConverter.h"
#include "firmware/IntelHexWriter.h"
#include "platform/StopSignal.h"
#include "sim/DemoFirmware.h"
#include "sim/Stm32Flash.h"
#include "sim/VirtualProtectionFile.h"
#include "tests/cp210x/UsbSimFixture.h"
#include "tests/support/CliProcess.h"
#include "tests/support/FlashImages.h"
#include "tests/support/HeldPort.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const QString Board = QStringLiteral("ZV000001");
const QString Hint = QStringLiteral("ZV000001: the STM32's read or write protection is the likely cause; "
                                    "zelvan-cli unprotect lifts it (and erases the board)");

QByteArray testImage(int size)
{
    QByteArray image;
    for (int i = 0; i < size; ++i)
        image.append(char(quint8(i * 11 + i / 256)));
    return image;
}

// Reads the process's output until it holds the pattern, the process ends or the time is up.
QByteArray readUntil(QProcess &process, const QRegularExpression &pattern)
{
    QByteArray out;
    const QDeadlineTimer limit(CliRunLimitMs);
    while (!pattern.match(QString::fromLatin1(out)).hasMatch() && process.state() != QProcess::NotRunning &&
           !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    return out;
}

// What the command's own code prints on standard output, caught in a file until restore().
struct StandardOutput
{
    StandardOutput()
    {
        std::fflush(stdout);
        if (file.open()) {
            saved = ::dup(STDOUT_FILENO);
            ::dup2(file.handle(), STDOUT_FILENO);
        }
    }
    ~StandardOutput() { restore(); }
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
        file.seek(0);
        text = QString::fromUtf8(file.readAll());
    }

    QTemporaryFile file;
    int saved = -1;
    QString text;
};

} // namespace

class tst_cli_recovery : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void help();
    void readWritesTheFlash_data();
    void readWritesTheFlash();
    void readRefused_data();
    void readRefused();
    void bootLinesNotDriven_data();
    void bootLinesNotDriven();
    void readInterruptedOnTerminal();
    void readBarCountsAShortLastBlock();
    void protectionStaysUntilLifted();
    void unprotect_data();
    void unprotect();
    void unprotectAsksOnTerminal_data();
    void unprotectAsksOnTerminal();
    void flashNamesTheProtection_data();
    void flashNamesTheProtection();
    void boardUnpluggedDuringUnprotect();
    void secondAckLostOrGarbled_data();
    void secondAckLostOrGarbled();
    void boardUnpluggedDuringRead();
    void boardUnpluggedDuringAWrite_data();
    void boardUnpluggedDuringAWrite();
    void unprotectInterruptedAfterTheLift();
    void noBootLinesOnThePtyBoard();
    void busyPortNamesItsHolder_data();
    void busyPortNamesItsHolder();

private:
    QProcessEnvironment environment(const QString &setup, bool realTime = false,
                                    const QString &bridge = QStringLiteral("virtual")) const;
    CliResult run(const QStringList &arguments, const QString &setup = QString(),
                  const QString &bridge = QStringLiteral("virtual"));
    QString path(const QString &name) const { return m_Folder->filePath(name); }
    QByteArray protectionFile() const;
    void storeFlash(const QByteArray &flash) const;
    // firmware.hex in the folder: a 1000-byte image at the flash's base.
    void writeFirmwareHex() const;

    std::unique_ptr<QTemporaryDir> m_Folder;
};

void tst_cli_recovery::init()
{
    m_Folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Folder->isValid());
    QVERIFY(QDir(m_Folder->path()).mkdir(QStringLiteral("flash")));
}

QProcessEnvironment tst_cli_recovery::environment(const QString &setup, bool realTime,
                                                  const QString &bridge) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), bridge);
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_BOARDS"), Board);
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_SETUP"), setup);
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_TIME"),
                       realTime ? QStringLiteral("real") : QStringLiteral("instant"));
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_FLASH_DIR"), path(QStringLiteral("flash")));
    return environment;
}

CliResult tst_cli_recovery::run(const QStringList &arguments, const QString &setup, const QString &bridge)
{
    QProcess process;
    process.setProcessEnvironment(environment(setup, false, bridge));
    process.setWorkingDirectory(m_Folder->path());
    process.start(QStringLiteral(ZELVAN_CLI_EXE), arguments);
    process.closeWriteChannel();
    return finishCli(process);
}

// The board's protection as the last run left it: the file beside its flash, empty without one.
QByteArray tst_cli_recovery::protectionFile() const
{
    QFile file(path(QStringLiteral("flash/ZV000001.protection")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_cli_recovery::storeFlash(const QByteArray &flash) const
{
    QFile file(path(QStringLiteral("flash/ZV000001.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(flash), qint64(flash.size()));
}

void tst_cli_recovery::writeFirmwareHex() const
{
    QFile file(path(QStringLiteral("firmware.hex")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray text = hexFileText(testImage(1000), BootloaderProtocol::FlashBase);
    QCOMPARE(file.write(text), qint64(text.size()));
}

void tst_cli_recovery::help()
{
    const CliResult help = run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    for (const char *text : {"read FILE.hex [options]", "unprotect [options]", "--size <N>", "--force",
                             "--read", "--write", "--yes", "10  the board is read-protected"})
        QVERIFY2(help.out.contains(QLatin1String(text)), text);
    const CliResult read = run({QStringLiteral("read"), QStringLiteral("--help")});
    QVERIFY2(read.out.startsWith(QStringLiteral("Usage: zelvan-cli read FILE.hex [--board SERIAL] [--size N] "
                                                "[--force]\n")),
             qPrintable(read.out));
    const CliResult unprotect = run({QStringLiteral("unprotect"), QStringLiteral("--help")});
    for (const char *text :
         {"Usage: zelvan-cli unprotect [--read] [--write] [--board SERIAL]... [--all] [--yes]",
          "LIFTING READ PROTECTION ERASES THE WHOLE FLASH", "--read", "--write", "--yes"})
        QVERIFY2(unprotect.out.simplified().contains(QLatin1String(text)), qPrintable(unprotect.out));
}

void tst_cli_recovery::readWritesTheFlash_data()
{
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("expected");  // what the file must convert back to
    const QByteArray image = testImage(70000); // past the first 64 KiB: two extended address records
    QTest::newRow("the whole flash") << erasedFlashHolding(image) << QStringList() << image;
    QByteArray demo = demoFirmwareImage();
    while (demo.endsWith(char(0xFF)))
        demo.chop(1);
    QTest::newRow("the demo firmware, named board")
        << erasedFlashHolding(demoFirmwareImage()) << QStringList{QStringLiteral("--board"), Board} << demo;
    QTest::newRow("the first 1000 bytes")
        << erasedFlashHolding(image) << QStringList{QStringLiteral("--size"), "1000"} << image.left(1000);
    QTest::newRow("a short last block, in hex")
        << erasedFlashHolding(image) << QStringList{QStringLiteral("--size"), "0x1001"} << image.left(0x1001);
    QByteArray gapped = erasedFlashHolding(QByteArray(16, '\x01'));
    gapped[Stm32Flash::Size - 1] = '\x02';
    QTest::newRow("the last byte written") << gapped << QStringList() << gapped;
    // The conversion wants records in a file's first lines: an erased flash keeps its first record.
    QTest::newRow("erased: one record of 0xFF")
        << erasedFlashHolding(QByteArray()) << QStringList() << QByteArray(16, char(0xFF));
    QTest::newRow("erased, 6 bytes") << erasedFlashHolding(QByteArray())
                                     << QStringList{QStringLiteral("--size"), "6"}
                                     << QByteArray(6, char(0xFF));
}

// The file is the project's HEX text of the bytes read, trailing 0xFF left out, and converts back to them;
// the board keeps its flash and is back in its firmware.
void tst_cli_recovery::readWritesTheFlash()
{
    QFETCH(QByteArray, flash);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, expected);
    storeFlash(flash);
    const CliResult result = run(QStringList{QStringLiteral("read"), QStringLiteral("saved.hex")} + options);
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QFile file(path(QStringLiteral("saved.hex")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), hexFileText(expected, BootloaderProtocol::FlashBase));
    QByteArray image;
    QCOMPARE(convertHexFileToBytes(file.fileName(), &image), HexConversion::Success);
    QCOMPARE(image, expected);
    QVERIFY2(
        result.out.contains(QRegularExpression(QStringLiteral("^ZV000001: read \\(\\d+ bytes, [0-9.]+ s\\)$"),
                                               QRegularExpression::MultilineOption)),
        qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral("wrote saved.hex: %1 bytes of data").arg(expected.size())),
             qPrintable(result.out));
    // Counts of one in the singular, and no word about a tail of 0xFF that there is not.
    QVERIFY2(!result.out.contains(QStringLiteral(" 1 blocks")) &&
                 !result.out.contains(QStringLiteral("the 0 bytes")),
             qPrintable(result.out));
    QFile kept(path(QStringLiteral("flash/ZV000001.bin")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), flash);
}

void tst_cli_recovery::readRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString read = QStringLiteral("read");
    const QString file = QStringLiteral("old.hex");
    QTest::newRow("file exists") << QStringList{read, file} << QString() << 3
                                 << QStringLiteral("old.hex exists; --force overwrites it");
    QTest::newRow("a folder, even with --force")
        << QStringList{read, QStringLiteral("flash"), QStringLiteral("--force")} << QString() << 3
        << QStringLiteral("not a file: flash");
    QTest::newRow("read-protected")
        << QStringList{read, file, QStringLiteral("--force")} << QStringLiteral("ZV000001:read-protected")
        << 10
        << QStringLiteral(
               "ZV000001 is read-protected: its bootloader refuses to read the flash; old.hex was "
               "not written. zelvan-cli unprotect --read lifts the protection and erases the whole "
               "flash");
    QTest::newRow("no answer") << QStringList{read, file, QStringLiteral("--force")}
                               << QStringLiteral("ZV000001:no-sync") << 7
                               << QStringLiteral("the bootloader of ZV000001 did not answer (at 0x08000000)");
    QTest::newRow("busy") << QStringList{read, file, QStringLiteral("--force")}
                          << QStringLiteral("ZV000001:busy") << 6
                          << QStringLiteral("the board ZV000001 is busy");
    QTest::newRow("no such board") << QStringList{read, file, QStringLiteral("--force"),
                                                  QStringLiteral("--board"), QStringLiteral("ZV9")}
                                   << QString() << 5 << QStringLiteral("no board ZV9");
    QTest::newRow("size 0") << QStringList{read, file, QStringLiteral("--size"), QStringLiteral("0")}
                            << QString() << 2 << QStringLiteral("--size must be 1 to 1048576 bytes");
    QTest::newRow("size past the HEX window")
        << QStringList{read, file, QStringLiteral("--size"), QStringLiteral("0x100001")} << QString() << 2
        << QStringLiteral("--size must be 1 to 1048576 bytes");
    // Refused once Get ID has named the part, before a block is read.
    for (const char *size : {"0x20001", "200000"})
        QTest::newRow(qPrintable(QStringLiteral("size past the flash: %1").arg(QLatin1String(size))))
            << QStringList{read, file, QStringLiteral("--force"), QStringLiteral("--size"),
                           QLatin1String(size)}
            << QString() << 2
            << QStringLiteral("--size %1 reaches past the end of the flash of ZV000001 (131072 bytes, "
                              "STM32 product ID 0x0410); nothing was read; old.hex was not written")
                   .arg(QLatin1String(size).startsWith(QLatin1String("0x")) ? 131073 : 200000);
    QTest::newRow("without a file") << QStringList{read} << QString() << 2
                                    << QStringLiteral("read expects one HEX file");
}

// Nothing is written but by a whole read: an old file stays as it was.
void tst_cli_recovery::readRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setup);
    QFETCH(QString, message);
    const QByteArray old = "old content\n";
    QFile file(path(QStringLiteral("old.hex")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(old);
    file.close();
    const CliResult result = run(arguments, setup);
    QVERIFY2(result.err.contains(message), qPrintable(result.out + result.err));
    QTEST(result.exitCode, "exitCode");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), old);
    QCOMPARE(QDir(m_Folder->path()).entryList(QDir::Files), QStringList{QStringLiteral("old.hex")});
}

void tst_cli_recovery::bootLinesNotDriven_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("read") << QStringList{QStringLiteral("read"), QStringLiteral("saved.hex")}
                          << QStringLiteral("zelvan-cli: ZV000001: saved.hex was not written: ");
    QTest::newRow("unprotect") << QStringList{QStringLiteral("unprotect"), QStringLiteral("--yes")}
                               << QStringLiteral("ZV000001: nothing was changed: ");
    // Not "no bootloader": no bootloader was ever started.
    QTest::newRow("flash") << QStringList{QStringLiteral("flash"), QStringLiteral("firmware.hex")}
                           << QStringLiteral("ZV000001: ");
    QTest::newRow("reset") << QStringList{QStringLiteral("reset")}
                           << QStringLiteral("zelvan-cli: ZV000001: the reset failed: ");
}

// A bridge without GPIO for the boot lines (a CP2102) fails at once, naming its part, instead of syncing
// with a bootloader that was never started.
void tst_cli_recovery::bootLinesNotDriven()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    writeFirmwareHex();
    const CliResult result =
        run(arguments, QStringLiteral("ZV000001:part=cp2102"), QStringLiteral("usb-sim"));
    const QString said = result.out + result.err;
    // The tool's own line carries the bridge's reason and the ways around it, not a pointer to a line
    // that only debug logging prints.
    const QString reason =
        message + QStringLiteral("a CP2102 cannot drive BOOT0/RESET (it has no GPIO latch for them); "
                                 "set BOOT0 by hand (its jumper), press reset and give zelvan-cli "
                                 "flash, read or unprotect --no-boot-lines; or wire RESET and BOOT0 to "
                                 "the port's RTS and DTR; or use a bridge with GPIO pins for them");
    QVERIFY2(said.contains(reason), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("see the error line above")), qPrintable(said));
    QCOMPARE(result.exitCode, 1);
    QVERIFY(!QFile::exists(path(QStringLiteral("saved.hex"))));
    if (arguments.first() == QLatin1String("flash"))
        QVERIFY2(result.out.contains(QStringLiteral("ZV000001  no boot lines")), qPrintable(said));
}

// Ctrl+C while the blocks come in: the board is restarted into its firmware, and neither the file nor a
// temporary one is left behind.
void tst_cli_recovery::readInterruptedOnTerminal()
{
    QProcess process;
    process.setProcessEnvironment(environment(QString(), true));
    process.setWorkingDirectory(m_Folder->path());
    startOnTerminal(process, QStringLiteral("read saved.hex"));
    QByteArray out = readUntil(process, QRegularExpression(QStringLiteral("\\] +([1-9][0-9]+)/512 blocks")));
    QVERIFY2(process.state() == QProcess::Running, out.constData());
    process.write("\x03");
    const CliResult result = finishCli(process);
    out += result.out.toUtf8();
    QCOMPARE(result.exitCode, 8);
    QVERIFY2(QString::fromLatin1(out).contains(QRegularExpression(
                 QStringLiteral("interrupted after \\d+ of 512 blocks and restarted ZV000001 into its "
                                "firmware; saved.hex was not written"))),
             out.constData());
    // The bar's last row is final: no time left for a read that has ended.
    QByteArray lastRow;
    for (const QByteArray &line : out.split('\n')) {
        if (line.contains("\r\x1b[2K") && line.contains(" blocks"))
            lastRow = line.mid(line.lastIndexOf("\r\x1b[2K"));
    }
    QVERIFY2(lastRow.contains("interrupted") && !lastRow.contains(" left"), lastRow.constData());
    QCOMPARE(QDir(m_Folder->path()).entryList(QDir::Files), QStringList());
}

// On a terminal the bar's last row counts the short last block as read: 1000 bytes are four blocks.
void tst_cli_recovery::readBarCountsAShortLastBlock()
{
    QProcess process;
    process.setProcessEnvironment(environment(QString()));
    process.setWorkingDirectory(m_Folder->path());
    startOnTerminal(process, QStringLiteral("read saved.hex --size 1000"));
    const CliResult result = finishCli(process);
    QVERIFY2(result.exitCode == 0, qPrintable(result.out));
    QVERIFY2(
        result.out.contains(QRegularExpression(QStringLiteral("\\] +4/4 blocks  \\d\\d:\\d\\d  read\\b"))),
        qPrintable(result.out));
}

// A protection set up once is kept with the flash: later runs without the item still meet it, until
// unprotect lifts it, which erases the flash.
void tst_cli_recovery::protectionStaysUntilLifted()
{
    const QStringList read{QStringLiteral("read"), QStringLiteral("saved.hex"), QStringLiteral("--force")};
    QCOMPARE(run(read, QStringLiteral("ZV000001:read-protected")).exitCode, 10);
    QCOMPARE(protectionFile(), QByteArray("read-protected\n"));
    QCOMPARE(run(read).exitCode, 10);

    const CliResult lifted = run({QStringLiteral("unprotect"), QStringLiteral("--yes")});
    QVERIFY2(lifted.exitCode == 0, qPrintable(lifted.out + lifted.err));
    QVERIFY(lifted.out.contains(QStringLiteral("lifting read protection erases the whole flash")));
    QVERIFY2(lifted.out.contains(QStringLiteral(
                 "ZV000001: read protection lifted, the whole flash erased; no write protection")),
             qPrintable(lifted.out));
    QVERIFY(!QFile::exists(path(QStringLiteral("flash/ZV000001.protection"))));

    QCOMPARE(run(read).exitCode, 0);
    QFile file(path(QStringLiteral("saved.hex")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), hexFileText(QByteArray(16, char(0xFF)), BootloaderProtocol::FlashBase));
}

void tst_cli_recovery::unprotect_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QByteArray>("protectionLeft"); // the file beside the flash
    QTest::addColumn<bool>("erased");
    const QString both = QStringLiteral("ZV000001:read-protected,ZV000001:write-protected@5");
    QTest::newRow("read and write, both asked for")
        << both << QStringList() << 0
        << QStringLiteral("ZV000001: read protection lifted, the whole flash erased; write protection lifted")
        << QByteArray() << true;
    QTest::newRow("write, --write") << QStringLiteral("ZV000001:write-protected")
                                    << QStringList{QStringLiteral("--write")} << 0
                                    << QStringLiteral("ZV000001: write protection lifted") << QByteArray()
                                    << false;
    // What is left on is said, so that the next flash's refusal comes as no surprise.
    QTest::newRow("write, --read: not erased for nothing")
        << QStringLiteral("ZV000001:write-protected@5") << QStringList{QStringLiteral("--read")} << 0
        << QStringLiteral("ZV000001: no read protection; write protection still on (zelvan-cli unprotect "
                          "--write lifts it; the flash stays as it is)")
        << QByteArray("write-protected@5\n") << false;
    QTest::newRow("read and write, --read: the write protection is left on and said")
        << both << QStringList{QStringLiteral("--read")} << 0
        << QStringLiteral("ZV000001: read protection lifted, the whole flash erased; write protection still "
                          "on (zelvan-cli unprotect --write lifts it; the flash stays as it is)")
        << QByteArray("write-protected@5\n") << true;
    QTest::newRow("read, --read") << QStringLiteral("ZV000001:read-protected")
                                  << QStringList{QStringLiteral("--read")} << 0
                                  << QStringLiteral(
                                         "ZV000001: read protection lifted, the whole flash erased")
                                  << QByteArray() << true;
    QTest::newRow("read and write, --write: refused while read-protected")
        << both << QStringList{QStringLiteral("--write")} << 10
        << QStringLiteral("ZV000001: read-protected: the write protection cannot be lifted while the read "
                          "protection is on")
        << QByteArray("read-protected\nwrite-protected@5\n") << false;
    QTest::newRow("none") << QString() << QStringList() << 0
                          << QStringLiteral("ZV000001: no read protection; no write protection")
                          << QByteArray() << false;
    QTest::newRow("no answer") << QStringLiteral("ZV000001:no-sync,ZV000001:read-protected") << QStringList()
                               << 7
                               << QStringLiteral(
                                      "ZV000001: the bootloader did not answer before anything was "
                                      "changed")
                               << QByteArray("read-protected\n") << false;
    // A board that is not in its bootloader when no line may start it: the user is told what was missed.
    QTest::newRow("no answer, --no-boot-lines")
        << QStringLiteral("ZV000001:read-protected") << QStringList{QStringLiteral("--no-boot-lines")} << 7
        << QStringLiteral("ZV000001: the bootloader did not answer before anything was changed: with "
                          "--no-boot-lines, set BOOT0 and press reset before the run")
        << QByteArray("read-protected\n") << false;
    QTest::newRow("busy") << QStringLiteral("ZV000001:busy") << QStringList() << 6
                          << QStringLiteral("ZV000001: another program holds the board open") << QByteArray()
                          << false;
}

void tst_cli_recovery::unprotect()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, options);
    QFETCH(QString, said);
    QFETCH(bool, erased);
    const QByteArray image = testImage(5000);
    storeFlash(erasedFlashHolding(image));
    const CliResult result =
        run(QStringList{QStringLiteral("unprotect"), QStringLiteral("--yes")} + options, setup);
    QVERIFY2(result.out.contains(said), qPrintable(result.out + result.err));
    QFETCH(int, exitCode);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    QTEST(protectionFile(), "protectionLeft");
    QFile flash(path(QStringLiteral("flash/ZV000001.bin")));
    QVERIFY(flash.open(QIODevice::ReadOnly));
    QCOMPARE(flash.readAll(), erased ? erasedFlashHolding(QByteArray()) : erasedFlashHolding(image));
}

void tst_cli_recovery::unprotectAsksOnTerminal_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("protectionLeft");
    QTest::newRow("yes") << QByteArray("y\r") << 0 << QByteArray();
    QTest::newRow("no") << QByteArray("n\r") << 1 << QByteArray("read-protected\n");
    QTest::newRow("Ctrl+C") << QByteArray("\x03") << 8 << QByteArray("read-protected\n");
}

// The question comes after the warning; only a yes changes the board. Without a terminal it needs --yes.
void tst_cli_recovery::unprotectAsksOnTerminal()
{
    QFETCH(QByteArray, answer);
    QProcess process;
    process.setProcessEnvironment(environment(QStringLiteral("ZV000001:read-protected")));
    startOnTerminal(process, QStringLiteral("unprotect --read"));
    const QByteArray out = readUntil(process, QRegularExpression(QStringLiteral("go on\\? \\[y/N\\] ")));
    QVERIFY2(out.contains("lifting read protection erases the whole flash of a board that has it"),
             out.constData());
    process.write(answer);
    const CliResult result = finishCli(process);
    QTEST(result.exitCode, "exitCode");
    QTEST(protectionFile(), "protectionLeft");

    const CliResult piped = run({QStringLiteral("unprotect")});
    QCOMPARE(piped.exitCode, 2);
    QVERIFY2(piped.err.contains(QStringLiteral("without a terminal to ask on, give --yes")),
             qPrintable(piped.err));
    QTEST(protectionFile(), "protectionLeft");
}

void tst_cli_recovery::flashNamesTheProtection_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("hint");
    QTest::newRow("read-protected")
        << QStringLiteral("ZV000001:read-protected")
        << QStringLiteral("ZV000001: Bootloader Fail -> Time Error SM_FW_EraseReceive")
        << QStringLiteral("ZV000001: refused: read protection is on; zelvan-cli unprotect --read lifts it "
                          "(and erases the whole flash)");
    QTest::newRow("write-protected")
        << QStringLiteral("ZV000001:write-protected@31")
        << QStringLiteral("ZV000001: Bootloader Fail -> Time Error SM_FW_GlobalEraseReceive")
        << QStringLiteral("ZV000001: refused: write protection is on; zelvan-cli unprotect --write lifts it "
                          "(the flash stays as it is)");
    QTest::newRow("read- and write-protected")
        << QStringLiteral("ZV000001:read-protected,ZV000001:write-protected@31")
        << QStringLiteral("ZV000001: Bootloader Fail -> Time Error SM_FW_EraseReceive")
        << QStringLiteral("ZV000001: refused: read protection is on; zelvan-cli unprotect --read lifts it "
                          "(and erases the whole flash)");
    // A refused block may be write protection or flash that was not erased: the hint names both.
    QTest::newRow("block refused") << QStringLiteral("ZV000001:write-nack@2")
                                   << QStringLiteral("ZV000001: the bootloader refused block 2") << Hint;
}

// The failure's line, then one line that names the protection that refused, and the command that lifts
// it; the exit code is that of a failed write.
void tst_cli_recovery::flashNamesTheProtection()
{
    QFETCH(QString, setup);
    QFETCH(QString, failure);
    QFETCH(QString, hint);
    writeFirmwareHex();
    const CliResult result = run({QStringLiteral("flash"), path(QStringLiteral("firmware.hex"))}, setup);
    QCOMPARE(result.exitCode, 1);
    const QStringList lines = result.out.split(QLatin1Char('\n'));
    const int at =
        lines.indexOf(QRegularExpression(QRegularExpression::escape(failure) + QStringLiteral(" \\(.*")));
    QVERIFY2(at >= 0, qPrintable(result.out));
    QCOMPARE(lines.value(at + 1), hint);
}

// The board leaves the bus while its bootloader lifts the read protection (its answer held back): the
// command says so and ends; plugged in again, a second unprotect finds the protection gone.
void tst_cli_recovery::boardUnpluggedDuringUnprotect()
{
    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard(Board);
    Stm32Protection readProtected;
    readProtected.readProtected = true;
    board.setProtection(readProtected);
    Stm32BootloaderFaults faults;
    faults.rules.append({Stm32BootloaderFaults::Step::ReadoutUnprotect,
                         1,
                         Stm32BootloaderFaults::Reaction::AnswerLate,
                         {},
                         0,
                         600'000'000'000});
    board.setBootloaderFaults(faults);
    QTimer unplugger;
    QObject::connect(&unplugger, &QTimer::timeout, [&] {
        if (board.receivedByChip().endsWith("\x92\x6d")) {
            board.unplug();
            unplugger.stop();
        }
    });
    unplugger.start(1);

    CliCommand command;
    command.name = CliCommand::Name::Unprotect;
    command.yes = true;
    StopSignal stop;
    QCOMPARE(runUnprotect(command, fixture.library(), stop), CliExit::NoSuchBoard);
    QVERIFY(!board.isPlugged());

    board.setBootloaderFaults(Stm32BootloaderFaults());
    board.plug();
    QCOMPARE(runUnprotect(command, fixture.library(), stop), CliExit::Success);
    QCOMPARE(board.protection(), Stm32Protection());
    QCOMPARE(board.flash(), erasedFlashHolding(QByteArray()));
}

void tst_cli_recovery::secondAckLostOrGarbled_data()
{
    using Step = Stm32BootloaderFaults::Step;
    using Reaction = Stm32BootloaderFaults::Reaction;
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("reaction");
    QTest::addColumn<QByteArray>("garbage");
    QTest::addColumn<QString>("said");
    const QString readLifted =
        QStringLiteral("ZV000001: read protection lifted, the whole flash erased; no write protection\n");
    const QString writeLifted = QStringLiteral("ZV000001: no read protection; write protection lifted\n");
    QTest::newRow("Readout Unprotect, second ACK lost")
        << int(Step::ReadoutUnprotect) << int(Reaction::AnswerByteLost) << QByteArray() << readLifted;
    QTest::newRow("Readout Unprotect, second ACK read as NACK")
        << int(Step::ReadoutUnprotect) << int(Reaction::AnswerByteReplaced) << QByteArray("\x1f")
        << readLifted;
    QTest::newRow("Write Unprotect, second ACK lost")
        << int(Step::WriteUnprotect) << int(Reaction::AnswerByteLost) << QByteArray() << writeLifted;
    QTest::newRow("Write Unprotect, second ACK garbled")
        << int(Step::WriteUnprotect) << int(Reaction::AnswerByteReplaced) << QByteArray("\x55")
        << writeLifted;
}

// The second ACK says that the option bytes are written; the chip resets behind it whatever the line made
// of it. The command looks at the board again and reports what it finds: the protection is gone.
void tst_cli_recovery::secondAckLostOrGarbled()
{
    QFETCH(int, step);
    QFETCH(int, reaction);
    QFETCH(QByteArray, garbage);
    QFETCH(QString, said);
    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard(Board);
    const QByteArray flashBefore = board.flash();
    Stm32Protection protection;
    const bool read = step == int(Stm32BootloaderFaults::Step::ReadoutUnprotect);
    protection.readProtected = read;
    protection.writeProtectedUnits = read ? 0 : 0x10;
    board.setProtection(protection);
    Stm32BootloaderFaults faults;
    faults.rules.append(
        {Stm32BootloaderFaults::Step(step), 1, Stm32BootloaderFaults::Reaction(reaction), garbage, 1, 0});
    board.setBootloaderFaults(faults);

    CliCommand command;
    command.name = CliCommand::Name::Unprotect;
    command.yes = true;
    StopSignal stop;
    StandardOutput out;
    const int exitCode = runUnprotect(command, fixture.library(), stop);
    out.restore();
    QVERIFY2(out.text.contains(said), qPrintable(out.text));
    QCOMPARE(exitCode, int(CliExit::Success));
    QCOMPARE(board.protection(), Stm32Protection());
    QCOMPARE(board.flash(), read ? erasedFlashHolding(QByteArray()) : flashBefore);
}

// The fifth block's reply is held back and the board leaves the bus meanwhile: no file is left.
void tst_cli_recovery::boardUnpluggedDuringRead()
{
    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard(Board);
    Stm32BootloaderFaults faults;
    faults.rules.append({Stm32BootloaderFaults::Step::ReadLength,
                         5,
                         Stm32BootloaderFaults::Reaction::AnswerLate,
                         {},
                         0,
                         600'000'000'000});
    board.setBootloaderFaults(faults);
    QTimer unplugger;
    QObject::connect(&unplugger, &QTimer::timeout, [&] {
        if (board.receivedByChip().count("\x11\xee") == 5) {
            board.unplug();
            unplugger.stop();
        }
    });
    unplugger.start(1);

    CliCommand command;
    command.name = CliCommand::Name::Read;
    command.hexFile = path(QStringLiteral("saved.hex"));
    StopSignal stop;
    QCOMPARE(runRead(command, fixture.library(), stop), CliExit::NoSuchBoard);
    QVERIFY(!board.isPlugged());
    QCOMPARE(QDir(m_Folder->path()).entryList(QDir::Files), QStringList());
}

void tst_cli_recovery::boardUnpluggedDuringAWrite_data()
{
    QTest::addColumn<bool>("flash");
    QTest::newRow("flash") << true;
    QTest::newRow("read") << false;
}

// The board leaves the bus in the middle of the bytes the loader sends (on the kernel's driver, a
// detach meets a bulk OUT transfer more often than a wait for a reply): the board went away, exit 5, as
// for a board lost while the loader waits. The eighth bulk OUT transfer is the second block's: the flash
// has been erased by then.
void tst_cli_recovery::boardUnpluggedDuringAWrite()
{
    QFETCH(bool, flash);
    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard(Board);
    fixture.bus().unplugDuringTransfer(board.id(), 0x02, 7);

    writeFirmwareHex();
    CliCommand cli;
    cli.name = flash ? CliCommand::Name::Flash : CliCommand::Name::Read;
    cli.hexFile = path(flash ? QStringLiteral("firmware.hex") : QStringLiteral("saved.hex"));
    StopSignal stop;
    const int exitCode =
        flash ? runFlash(cli, fixture.library(), stop) : runRead(cli, fixture.library(), stop);
    QCOMPARE(exitCode, int(CliExit::NoSuchBoard));
    QVERIFY(!board.isPlugged());
    if (flash)
        QCOMPARE(board.flash().left(256), testImage(256));
}

// Ctrl+C once the bootloader has the Readout Unprotect: the stop comes after the lift, which the chip
// finishes (the flash erased, the read protection gone); the write protection is neither looked at nor
// lifted. Both are said, and what is left on stays on.
void tst_cli_recovery::unprotectInterruptedAfterTheLift()
{
    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard(Board);
    Stm32Protection both;
    both.readProtected = true;
    both.writeProtectedUnits = 1u << 5;
    board.setProtection(both);
    QTimer interrupter;
    QObject::connect(&interrupter, &QTimer::timeout, [&] {
        if (board.receivedByChip().contains("\x92\x6d")) {
            ::raise(SIGINT);
            interrupter.stop();
        }
    });
    interrupter.start(1);

    CliCommand command;
    command.name = CliCommand::Name::Unprotect;
    command.yes = true;
    StopSignal stop;
    StandardOutput captured;
    const int exitCode = runUnprotect(command, fixture.library(), stop);
    captured.restore();
    const QString said = captured.text;
    QCOMPARE(exitCode, CliExit::Interrupted);
    QVERIFY2(
        said.contains(QStringLiteral(
            "ZV000001: read protection lifted, the whole flash erased; interrupted after that; the write "
            "protection was neither looked at nor lifted (zelvan-cli unprotect --write lifts it)")),
        qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("while the read protection was lifted")), qPrintable(said));
    Stm32Protection left;
    left.writeProtectedUnits = 1u << 5;
    QCOMPARE(board.protection(), left);
    QCOMPARE(board.flash(), erasedFlashHolding(QByteArray()));
}

// A board put into its bootloader by hand (zelvan-vboard --bootloader: BOOT0 set, reset pressed) on a
// serial port without boot lines (a pseudo-terminal has neither GPIO nor RTS/DTR). Without --no-boot-lines
// each command says why it cannot start the bootloader; with it, read and unprotect work with the
// bootloader as it is (synced already by the run before), and flash ends with Go, which starts the new
// firmware: the board then no longer answers as a bootloader.
void tst_cli_recovery::noBootLinesOnThePtyBoard()
{
    const QByteArray oldImage = testImage(3000);
    QFile oldFile(path(QStringLiteral("old.bin")));
    QVERIFY(oldFile.open(QIODevice::WriteOnly));
    QCOMPARE(oldFile.write(oldImage), qint64(oldImage.size()));
    oldFile.close();
    writeFirmwareHex();

    QProcess vboard;
    vboard.start(QStringLiteral(ZELVAN_VBOARD_EXE),
                 {QStringLiteral("--bootloader"), QStringLiteral("--instant"), QStringLiteral("--flash-in"),
                  path(QStringLiteral("old.bin")), QStringLiteral("--flash-out"),
                  path(QStringLiteral("out.bin"))});
    const QString port = QString::fromLatin1(
        readUntil(vboard, QRegularExpression(QStringLiteral("\n"))).split('\n').first().trimmed());
    QVERIFY2(port.startsWith(QLatin1String("/dev/")), qPrintable(port));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("tty"));
    environment.insert(QStringLiteral("ZELVAN_TTY_PORTS"), port);
    const auto cli = [&](const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_Folder->path());
        process.start(QStringLiteral(ZELVAN_CLI_EXE), arguments);
        process.closeWriteChannel();
        return finishCli(process);
    };
    const QString noLines =
        QStringLiteral("no boot lines: the port has neither a bridge's GPIO pins nor RTS/DTR");

    CliResult result = cli({QStringLiteral("read"), QStringLiteral("saved.hex")});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral(": saved.hex was not written: ") + noLines),
             qPrintable(result.out + result.err));
    QVERIFY2(result.err.contains(QStringLiteral("set BOOT0 by hand")), qPrintable(result.err));
    result = cli({QStringLiteral("flash"), QStringLiteral("firmware.hex")});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.out.contains(port + QStringLiteral(": ") + noLines), qPrintable(result.out));

    result = cli({QStringLiteral("read"), QStringLiteral("saved.hex"), QStringLiteral("--size"),
                  QStringLiteral("3000"), QStringLiteral("--no-boot-lines"), QStringLiteral("--no-go")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QVERIFY2(result.out.contains(port + QStringLiteral(": the board stays in its bootloader: set BOOT0 back "
                                                       "and press reset to start its firmware")),
             qPrintable(result.out));
    HexConversionDetails details;
    QFile saved(path(QStringLiteral("saved.hex")));
    QTemporaryFile image;
    QCOMPARE(convertHexFileToImage(&saved, &image, &details), qint8(1));
    if (!image.isOpen())
        QVERIFY(image.open());
    QVERIFY(image.seek(0));
    QCOMPARE(image.readAll(), oldImage);

    result = cli({QStringLiteral("unprotect"), QStringLiteral("--yes"), QStringLiteral("--no-boot-lines"),
                  QStringLiteral("--no-go")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QVERIFY2(result.out.contains(port + QStringLiteral(": no read protection; no write protection; the board "
                                                       "stays in its bootloader")),
             qPrintable(result.out));

    result = cli({QStringLiteral("flash"), QStringLiteral("firmware.hex"), QStringLiteral("--verify"),
                  QStringLiteral("--no-boot-lines")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QVERIFY2(result.out.contains(port + QStringLiteral(": written and verified; its firmware started by the "
                                                       "bootloader's Go at 0x08000000")),
             qPrintable(result.out));
    // The firmware runs: no bootloader answers any more.
    result = cli({QStringLiteral("read"), QStringLiteral("again.hex"), QStringLiteral("--size"),
                  QStringLiteral("16"), QStringLiteral("--no-boot-lines")});
    QCOMPARE(result.exitCode, 7);

    vboard.terminate();
    QVERIFY(vboard.waitForFinished(CliRunLimitMs));
    QFile out(path(QStringLiteral("out.bin")));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.read(1000), testImage(1000));
}

void tst_cli_recovery::busyPortNamesItsHolder_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line"); // %1 the port, %2 its holder
    const QString opened =
        QStringLiteral("zelvan-cli: the board %1 is busy: another program holds it open (%2)\n");
    QTest::newRow("console") << QStringList{QStringLiteral("console"), QStringLiteral("--seconds"),
                                            QStringLiteral("1")}
                             << opened;
    QTest::newRow("reset") << QStringList{QStringLiteral("reset")} << opened;
    QTest::newRow("read") << QStringList{QStringLiteral("read"), QStringLiteral("saved.hex")} << opened;
    QTest::newRow("flash") << QStringList{QStringLiteral("flash"), QStringLiteral("firmware.hex")}
                           << QStringLiteral(
                                  "%1: another program holds the board open (%2); nothing was written");
    QTest::newRow("unprotect") << QStringList{QStringLiteral("unprotect"), QStringLiteral("--yes")}
                               << QStringLiteral(
                                      "%1: another program holds the board open (%2); nothing was changed");
}

// A serial port another program has open is refused as busy, and the user is told which program that is,
// as the back end finds it, so that it can be closed.
void tst_cli_recovery::busyPortNamesItsHolder()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    writeFirmwareHex();
    TestPty port;
    QVERIFY(port.isOpen());
    HoldingChild holder(port.path(), Hold::OpenOnly);
    QVERIFY(holder.pid() > 0);
    QFile comm(QStringLiteral("/proc/%1/comm").arg(holder.pid()));
    QVERIFY(comm.open(QIODevice::ReadOnly));
    const QString program = QString::fromLocal8Bit(comm.readAll().trimmed());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("tty"));
    environment.insert(QStringLiteral("ZELVAN_TTY_PORTS"), port.path());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_Folder->path());
    process.start(QStringLiteral(ZELVAN_CLI_EXE), arguments);
    process.closeWriteChannel();
    const CliResult result = finishCli(process);
    QCOMPARE(result.exitCode, CliExit::BoardBusy);
    const QString expected =
        line.arg(port.path(), QStringLiteral("open in process %1 (%2)").arg(holder.pid()).arg(program));
    QVERIFY2((result.out + result.err).contains(expected),
             qPrintable(expected + "\n---\n" + result.out + result.err));
    QVERIFY(!QFile::exists(path(QStringLiteral("saved.hex"))));
}

QTEST_GUILESS_MAIN(tst_cli_recovery)
#include "tst_cli_recovery.moc"
