// zelvan-board-check as a user runs it, on the usb back end over simulated CP210x chips.
#include "tests/support/HelpCheck.h"
#include "tests/support/StopRequests.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

namespace {

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the tool with the boards given (null: ZELVAN_VIRTUAL_BOARDS unset) and their setup on a back end,
// usb-sim unless named.
Run runCheck(const QStringList &arguments, const QString &boards, const QString &setup = QString(),
             const QString &backend = QStringLiteral("usb-sim"))
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), backend);
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_SETUP"), setup);
    if (boards.isNull())
        environment.remove(QStringLiteral("ZELVAN_VIRTUAL_BOARDS"));
    else
        environment.insert(QStringLiteral("ZELVAN_VIRTUAL_BOARDS"), boards);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZELVAN_BOARD_CHECK_EXE), arguments);
    Run run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

class TestBoardCheck : public QObject
{
    Q_OBJECT

private slots:
    void checksTheBoard_data();
    void checksTheBoard();
    void partWithoutGpio();
    void protection_data();
    void protection();
    void refuses_data();
    void refuses();
    void helpAndVersion();
    void unknownBackend();
    void diagnosticLines_data();
    void diagnosticLines();
    void stoppedInTheBootloaderStep_data();
    void stoppedInTheBootloaderStep();
};

void TestBoardCheck::checksTheBoard_data()
{
    QTest::addColumn<QString>("boards");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expectedLines");

    QTest::newRow("the only board")
        << QString() << QString() << QStringList()
        << QStringList{"  0: 10C4:EA60  serial \"ZV000001\"  \"Zelvan Mini\"  at usb:1-1  "
                       "permission: ok",
                       "Board ZV000001:", "  open ......... OK: 115200 baud, 8N1, bridge CP2102N (QFN28)"};
    QTest::newRow("the one named")
        << QString("ZV1,ZV2=Bench board") << QString("ZV2:part=cp2104") << QStringList{"ZV2"}
        << QStringList{"  1: 10C4:EA60  serial \"ZV2\"  \"Bench board\"  at usb:1-2  "
                       "permission: ok",
                       "Board ZV2:", "  open ......... OK: 115200 baud, 8N1, bridge CP2104"};
}

void TestBoardCheck::checksTheBoard()
{
    QFETCH(QString, boards);
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedLines);

    // --verbose: the back end's routine line of each open tells how many boards were opened.
    const Run run = runCheck(arguments + QStringList{QStringLiteral("--verbose")}, boards, setup);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList lines = run.out.split('\n');
    for (const QString &line : expectedLines)
        QVERIFY2(lines.contains(line), qPrintable(line + "\n---\n" + run.out));
    for (const char *verdict :
         {"  open ......... OK: ", "  reset ........ OK: ", "  bootloader ... OK: synced, product ID 0x0410",
          "  protection ... OK: no read or write protection",
          "  firmware ..... OK: ", "Verdict: every step passed"})
        QVERIFY2(run.out.contains(verdict), qPrintable(QString(verdict) + "\n---\n" + run.out));
    // What the board said after the reset: its banner, once.
    QCOMPARE(run.out.count("Firmware Zelvan Demo 0.9 started"), 1);
    const int reset = run.out.indexOf("  reset");
    QVERIFY(run.out.indexOf("Firmware Zelvan Demo 0.9 started") > reset);
    // Only the board under check was opened: an open takes a bridge from the program that uses it.
    QCOMPARE(run.err.count("Cp210xBridge::open: "), 1);
}

// A CP2102 has no GPIO: the console works, the steps that need BOOT0/RESET fail at once, each naming the
// part's reason in its own line; the ways around it are said once, at the first.
void TestBoardCheck::partWithoutGpio()
{
    const Run run = runCheck({}, "ZV1", "ZV1:part=cp2102");
    QCOMPARE(run.exitCode, 1);
    const QString reason =
        QStringLiteral("a CP2102 cannot drive BOOT0/RESET (it has no GPIO latch for them)");
    const QString ways = QStringLiteral(
        "; set BOOT0 by hand (its jumper), press reset and give zelvan-cli flash, read or unprotect "
        "--no-boot-lines; or wire RESET and BOOT0 to the port's RTS and DTR; or use a bridge with GPIO pins "
        "for them (CP2102N, CP2104)");
    const QString again = QStringLiteral(
        " (RESET not driven: SI_FUNCTION_NOT_SUPPORTED); what to do: see the reset step above");
    for (const QString &line : {QStringLiteral("  open ......... OK: 115200 baud, 8N1, bridge CP2102"),
                                QStringLiteral("  reset ........ FAILED: ") + reason + ways,
                                QStringLiteral("  bootloader ... FAILED: ") + reason + again,
                                QStringLiteral("  firmware ..... FAILED: ") + reason + again,
                                QStringLiteral("Verdict: a step failed, see above")})
        QVERIFY2(run.out.split('\n').contains(line), qPrintable(line + "\n---\n" + run.out));
    QCOMPARE(run.out.count(QStringLiteral("set BOOT0 by hand")), 1);
    QVERIFY(!run.out.contains(QStringLiteral("see the error line above")));
    QCOMPARE(run.err.count("USB device 1-1: a CP2102 cannot drive BOOT0/RESET"), 3);
}

void TestBoardCheck::protection_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("finding");
    QTest::newRow("read-protected")
        << QStringLiteral("ZV1:read-protected")
        << QStringLiteral(
               "  protection ... FAILED: read protection is on: flash fails (the bootloader refuses "
               "the erase) and read cannot read; zelvan-cli unprotect --read lifts it (and erases "
               "the whole flash)");
    QTest::newRow("write-protected")
        << QStringLiteral("ZV1:write-protected@3,ZV1:write-protected@31")
        << QStringLiteral("  protection ... FAILED: write protection is on (4 KiB units 3,31): flash fails "
                          "(the bootloader refuses the erase); zelvan-cli unprotect --write lifts it (the "
                          "flash stays as it is)");
}

// A protected board answers every step as a good one does, but a flash would fail: the check reads the
// option bytes and says so, with the command that lifts the protection.
void TestBoardCheck::protection()
{
    QFETCH(QString, setup);
    QFETCH(QString, finding);
    const Run run = runCheck({}, "ZV1", setup);
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = run.out.split('\n');
    QVERIFY2(lines.contains(finding), qPrintable(run.out));
    QVERIFY2(lines.contains(QStringLiteral("  bootloader ... OK: synced, product ID 0x0410 (STM32F10x medium "
                                           "density)")),
             qPrintable(run.out));
    QVERIFY2(lines.contains(QStringLiteral("Verdict: a step failed, see above")), qPrintable(run.out));
}

void TestBoardCheck::refuses_data()
{
    QTest::addColumn<QString>("boards");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("no bridge") << QString("") << QStringList() << 3 << "No bridge found";
    QTest::newRow("several, none named") << QString("ZV1,ZV2") << QStringList() << 2
                                         << "2 bridges are plugged in; name one by its serial number";
    QTest::newRow("unknown serial") << QString("ZV1") << QStringList{"ZV9"} << 2
                                    << "no bridge with serial number \"ZV9\"";
    QTest::newRow("two serials") << QString("ZV1") << QStringList{"ZV1", "ZV2"} << 2
                                 << "expects at most one serial number";
    QTest::newRow("unknown option") << QString("ZV1") << QStringList{"--erase"} << 2
                                    << "Unknown option 'erase'";
}

void TestBoardCheck::refuses()
{
    QFETCH(QString, boards);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const Run run = runCheck(arguments, boards);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2((run.out + run.err).contains(message), qPrintable(run.out + run.err));
    QVERIFY(!run.out.contains("Board "));
}

void TestBoardCheck::helpAndVersion()
{
    Run run = runCheck({"--version"}, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QString("zelvan-board-check 1.0.2\n"));
    run = runCheck({"--help"}, QString());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.startsWith("Usage: "));
    QVERIFY(run.out.contains("[SERIAL]"));
    QVERIFY(run.out.contains("Exit codes:"));
    // It fits an 80-column terminal, and so does the man page made from it.
    const QStringList faults = helpFaults(run.out, QStringLiteral("zelvan-board-check"));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

// A back end that does not exist is a usage error in one line, not an empty bus.
void TestBoardCheck::unknownBackend()
{
    const Run run = runCheck({}, QString("ZV1"), QString(), QStringLiteral("usbb"));
    QCOMPARE(run.exitCode, 2);
    // One line that lists the back ends (more may follow the first three).
    QVERIFY2(run.err.startsWith("zelvan-board-check: ZELVAN_BRIDGE=\"usbb\" names no bridge back end; known: "
                                "usb, virtual, usb-sim"),
             qPrintable(run.err));
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY(run.err.endsWith('\n'));
    QCOMPARE(run.out, QString());
}

void TestBoardCheck::diagnosticLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("statusShown");
    QTest::newRow("plain") << QStringList() << false;
    QTest::newRow("--verbose") << QStringList{QStringLiteral("--verbose")} << true;
}

// Standard error in a pipe (a bug report, a log file) carries no colour escapes, and the worker's routine
// status lines only when asked for; error lines always.
void TestBoardCheck::diagnosticLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, statusShown);
    const Run run = runCheck(arguments, QString("ZV1"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.err.contains(QLatin1Char('\x1b')), qPrintable(run.err));
    QCOMPARE(run.err.contains(QStringLiteral("STATUS[FileLoader]->")), statusShown);
}

void TestBoardCheck::stoppedInTheBootloaderStep_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl+C") << int(StopRequest::Interrupt);
    QTest::newRow("SIGTERM") << int(StopRequest::Terminate);
    QTest::newRow("SIGHUP") << int(StopRequest::HangUp);
}

// A stop while the board sits in its bootloader (BOOT0 high) restarts it into its firmware before the
// tool ends; the step cut short gets no verdict. The silent bootloader keeps the step going for seconds.
void TestBoardCheck::stoppedInTheBootloaderStep()
{
    QFETCH(int, signal);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("usb-sim"));
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_BOARDS"), QStringLiteral("ZV1"));
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_SETUP"), QStringLiteral("ZV1:no-sync"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZELVAN_BOARD_CHECK_EXE), QStringList());
    QByteArray out;
    const QDeadlineTimer limit(120000);
    while (!out.contains("  reset ") && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    QTest::qWait(300);
    if (!sendStopRequest(process.processId(), StopRequest(signal))) {
        process.kill();
        process.waitForFinished();
        QSKIP(NoStopRequestsHere);
    }
    QVERIFY(process.waitForFinished(60000));
    out += process.readAllStandardOutput();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 4);
    QVERIFY2(out.contains("Verdict: interrupted; the board was restarted into its firmware\n"),
             out.constData());
    QVERIFY2(!out.contains("  bootloader"), out.constData());
}

QTEST_GUILESS_MAIN(TestBoardCheck)
#include "tst_board_check.moc"
