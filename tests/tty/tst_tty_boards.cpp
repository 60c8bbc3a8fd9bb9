// Boards on pseudo-terminals through the `tty` back end, end to end: the window and the device worker
// show what the board says, the worker writes firmware into it, and zelvan-cli shows zelvan-vboard's
// output.
#include "app/ZelvanFirmwareLoader.h"
#include "sim/DemoFirmware.h"
#include "tests/support/FixedPortSource.h"
#include "tests/support/FlashImages.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PtyBoard.h"
#include "tests/support/TempAppData.h"
#include "tests/support/WorkerConsole.h"
#include "tty/TtyBridge.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The limit for every wait on a board, a window or a tool, and for each step of stopping a tool.
constexpr int WaitMs = 30000;

// The back end as the program builds it, with the port and boot lines the test chooses, wrapped as the
// program wraps its back end.
class TtyFixture
{
public:
    // The back end's system list is empty and the only port is the pattern that names the board's
    // pty, with the board's own boot lines.
    TtyFixture(const QString &port, BootLinesChooser bootLines)
        : m_Backend(std::make_unique<FixedPortSource>(), QVector<UsbId>{{0x10C4, 0xEA60}}, {port},
                    std::move(bootLines)),
          m_Library(m_Backend)
    {
    }

    BridgeLibrary &library() { return m_Library; }

private:
    TtyBridge m_Backend;
    // Declared after m_Backend, so it is built after the back end it wraps and destroyed before
    // it.
    SerialisedBridge m_Library;
};

// A tool run as a user runs it; stopped by SIGTERM at the end.
class Tool
{
public:
    explicit Tool(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_Process.setProcessEnvironment(environment);
    }
    // A running tool gets SIGTERM, then a kill if it has not ended within WaitMs; the last wait
    // reaps it either way.
    ~Tool()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.terminate();
            if (!m_Process.waitForFinished(WaitMs))
                m_Process.kill();
            m_Process.waitForFinished(WaitMs);
        }
    }

    QProcess &process() { return m_Process; }

    // What the tool has written on standard output until it contains `text` (or ends, or the time is up).
    QByteArray outputUntil(const QByteArray &text)
    {
        // Output builds up in m_Output across calls, and each call returns all of it, not just the
        // new part. The last read after the loop catches what a tool wrote just before it ended.
        // With empty text the loop never runs, so the call returns what is already there.
        QDeadlineTimer deadline(WaitMs);
        while (!m_Output.contains(text) && m_Process.state() != QProcess::NotRunning &&
               !deadline.hasExpired()) {
            m_Process.waitForReadyRead(50);
            m_Output += m_Process.readAllStandardOutput();
        }
        m_Output += m_Process.readAllStandardOutput();
        return m_Output;
    }

private:
    QProcess m_Process;
    QByteArray m_Output;
};

} // namespace

class TestTtyBoards : public QObject
{
    Q_OBJECT

private slots:
    void windowShowsTheBoard();
    void workerShowsTheBoard();
    void firmwareUpdateWithVerify_data();
    void firmwareUpdateWithVerify();
    void cliConsoleShowsVboard();
};

void TestTtyBoards::windowShowsTheBoard()
{
    TempAppData appData;
    PtyBoard board;
    QString error;
    QVERIFY2(board.start(demoFirmwareImage(), VirtualBridge::TimeMode::RealTime, &error), qPrintable(error));
    TtyFixture fixture(board.path(), board.bootLines());
    ZelvanFirmwareLoader window(nullptr, fixture.library());
    auto *list = window.findChild<QListWidget *>(QStringLiteral("m_ListDev"));
    // The list fills in the background, so the test waits for the one pty to appear.
    QVERIFY(QTest::qWaitFor([&] { return list->count() == 1; }, WaitMs));
    // The pty's entry shows its description followed by its path in brackets.
    QCOMPARE(list->item(0)->text(), QStringLiteral("Serial port [0x%1]").arg(board.path()));

    list->setCurrentRow(0);
    window.findChild<QAbstractButton *>(QStringLiteral("m_pBConnect"))->click();
    auto *console = window.findChild<QPlainTextEdit *>(QStringLiteral("m_pTEconsole"));
    // The banner comes first and a debug tick later, which shows that reading continues after the
    // banner.
    QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains("Firmware Zelvan Demo 0.9 started"), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains("tick 1 "), WaitMs);
}

void TestTtyBoards::workerShowsTheBoard()
{
    PtyBoard board;
    QString error;
    QVERIFY2(board.start(demoFirmwareImage(), VirtualBridge::TimeMode::RealTime, &error), qPrintable(error));
    TtyFixture fixture(board.path(), board.bootLines());
    KZ_SI_USBXpressDev worker(fixture.library());
    WorkerConsole console(worker);
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, WaitMs));
    // openDevice and closeDev return 1 on success.
    QCOMPARE(worker.openDevice(0), qint16(1));

    // The banner the board said before anyone listened, then its debug lines; after a reset the banner
    // again.
    QTRY_VERIFY_WITH_TIMEOUT(console.received.contains("Firmware Zelvan Demo 0.9 started"), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(console.received.contains("tick 1 "), WaitMs);
    // The console is cleared before the reset, so the banner found next must have come after it.
    console.received.clear();
    worker.ResetZelvan();
    QTRY_VERIFY_WITH_TIMEOUT(console.received.contains("*** Zelvan board ***"), WaitMs);
    QCOMPARE(worker.closeDev(), qint16(1));
}

void TestTtyBoards::firmwareUpdateWithVerify_data()
{
    QTest::addColumn<bool>("pageIgnoresWrites");
    QTest::newRow("written and verified") << false;
    // The 40th block is acknowledged and not programmed: only the read-back through the port finds it.
    QTest::newRow("read-back finds an unprogrammed page") << true;
}

void TestTtyBoards::firmwareUpdateWithVerify()
{
    QFETCH(bool, pageIgnoresWrites);
    // The image is converted once to get the flash contents expected after a successful update.
    const QString path = QStringLiteral(":/hex/TessunFix_1_0_37.hex");
    const QByteArray image = convertedImage(path);
    QVERIFY(!image.isEmpty());

    PtyBoard board;
    QString error;
    // Instant time mode lets the whole bootloader exchange run without real-time waits.
    QVERIFY2(board.start(demoFirmwareImage(), VirtualBridge::TimeMode::Instant, &error), qPrintable(error));
    if (pageIgnoresWrites) {
        Stm32BootloaderFaults::Rule ignoredPage;
        ignoredPage.step = Stm32BootloaderFaults::Step::WriteData;
        ignoredPage.occurrence = 40;
        // With AckOnly, the 40th WriteData step is acknowledged but leaves the flash unchanged.
        ignoredPage.reaction = Stm32BootloaderFaults::Reaction::AckOnly;
        Stm32BootloaderFaults faults;
        faults.rules.append(ignoredPage);
        board.link().board().setBootloaderFaults(faults);
    }
    TtyFixture fixture(board.path(), board.bootLines());
    KZ_SI_USBXpressDev worker(fixture.library());
    WorkerConsole console(worker);
    QSignalSpy finished(&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish);
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, WaitMs));
    QCOMPARE(worker.openDevice(0), qint16(1));

    worker.startFirmwareUpdate(path, true);
    // The worker sends SIGNAL_FirmwareWriteFinish when the update ends, with -1 for a failure and
    // 1 for a success.
    QVERIFY(QTest::qWaitFor([&] { return finished.count() >= 1; }, 120000));
    // The short wait before the count check catches a second finish signal.
    QTest::qWait(200);
    QCOMPARE(finished.count(), 1);
    if (pageIgnoresWrites) {
        QCOMPARE(finished.first().first().value<qint8>(), qint8(-1));
        QVERIFY2(console.messages.contains("Verify Error at 0x08002700"), console.messages.constData());
        QVERIFY(board.link().flash() != erasedFlashHolding(image));
    } else {
        QVERIFY2(finished.first().first().value<qint8>() == 1, console.messages.constData());
        QCOMPARE(board.link().flash(), erasedFlashHolding(image));
    }
    // In both cases the console must then show the updated firmware's banner.
    QTRY_VERIFY_WITH_TIMEOUT(console.received.contains("Firmware TessunFix 1.0.37 started"), WaitMs);
    QCOMPARE(worker.closeDev(), qint16(1));
}

void TestTtyBoards::cliConsoleShowsVboard()
{
    Tool vboard;
    // zelvan-vboard first prints the path of its pty on a line of its own.
    vboard.process().start(QStringLiteral(ZELVAN_VBOARD_EXE), QStringList{});
    const QByteArray firstLine = vboard.outputUntil("\n");
    QVERIFY2(firstLine.startsWith("/dev/"), firstLine.constData());
    const QString port = QString::fromLocal8Bit(firstLine.trimmed());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These variables select the tty back end and name the board's port as the only pattern.
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("tty"));
    environment.insert(QStringLiteral("ZELVAN_TTY_PORTS"), port);
    {
        Tool list(environment);
        list.process().start(QStringLiteral(ZELVAN_CLI_EXE), QStringList{QStringLiteral("list")});
        QVERIFY(list.process().waitForFinished(WaitMs));
        QCOMPARE(list.process().exitCode(), 0);
        // The list prints one line per port: its number, path and description, separated by tabs.
        QCOMPARE(list.outputUntil(""), "0\t" + port.toLocal8Bit() + "\tSerial port\n");
    }

    // The console stays while its standard input is open (the process's write channel here).
    Tool console(environment);
    // The console keeps running until the Tool destructor stops it with SIGTERM at the end of the
    // test.
    console.process().start(QStringLiteral(ZELVAN_CLI_EXE),
                            QStringList{QStringLiteral("console"), QStringLiteral("--board"), port});
    const QByteArray shown = console.outputUntil("tick 1 ");
    QVERIFY2(shown.contains("Firmware Zelvan Demo 0.9 started") && shown.contains("tick 1 "),
             shown.constData());
}

QTEST_MAIN(TestTtyBoards)
#include "tst_tty_boards.moc"
