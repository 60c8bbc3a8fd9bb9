// Boot and reset lines: the latch and line-control sequences as the virtual device records them, with
// the pauses between them, and the chip's start that follows.
#include "sim/VirtualBridge.h"
#include "tests/support/FlashImages.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tests/usb/UsbTests.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Lets QTest::addColumn and QFETCH carry the chip's run state in the data table, whose cells are
// stored as QVariant.
Q_DECLARE_METATYPE(VirtualStm32::RunState)

namespace {

// The times compared against it come from the virtual bridge's clock: each BridgeCall's atNs and
// bridge().nowNs().
constexpr qint64 PauseNs = 49'000'000; // the worker sleeps 50 ms; allow the clock's granularity

QString describe(const BridgeCall &call)
{
    if (call.operation == BridgeOperation::WriteLatch)
        return QStringLiteral("latch %1=%2").arg(call.first).arg(call.second);
    return QStringLiteral("line %1").arg(call.first, 4, 16, QLatin1Char('0'));
}

// The board's calls so far, as describe() gives them.
QStringList recordedCalls(const VirtualBoard &board)
{
    QStringList recorded;
    for (const BridgeCall &call : board.calls())
        recorded.append(describe(call));
    return recorded;
}

// Waits for the worker to list the one board and opens it; the board's record of calls starts afresh.
bool openOnlyBoard(KZ_SI_USBXpressDev &worker, VirtualBoard &board)
{
    // Polls the list for up to 10 s. A false return means that no single board appeared or that
    // the open did not return 1.
    if (!QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000) ||
        worker.openDevice(0) != 1)
        return false;
    // Clearing after the open keeps any calls made while listing and opening out of the sequences
    // the tests compare.
    board.clearCalls();
    return true;
}

} // namespace

class TestBootLines : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data();
    void sequences();
    void resetWithoutBoard();
    void failedLineControlKeepsTheBoardInReset();
    void failedLatchWriteStopsTheRestart_data();
    void failedLatchWriteStopsTheRestart();
    void failedLatchWriteEndsTheUpdate();
};

void TestBootLines::sequences_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("pauseBefore"); // index of the call that follows the first pause
    QTest::addColumn<VirtualStm32::RunState>("chipState");

    // pauseBefore 3: the first pause lies between index 2 ("latch 2=0") and index 3 ("latch 1=1").
    QTest::newRow("into the bootloader")
        << "bootloader" << QStringList{"latch 1=0", "line 0820", "latch 2=0", "latch 1=1"} << 3
        << VirtualStm32::RunState::SystemBootloader;
    QTest::newRow("into the firmware")
        << "firmware" << QStringList{"latch 1=0", "line 0800", "latch 2=2", "latch 1=1"} << 3
        << VirtualStm32::RunState::Firmware;
    // A reset makes no line-control call, so its pause falls between index 1 and index 2, and the
    // chip ends up running the firmware.
    QTest::newRow("reset") << "reset" << QStringList{"latch 1=0", "latch 2=2", "latch 1=1"} << 2
                           << VirtualStm32::RunState::Firmware;
}

void TestBootLines::sequences()
{
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    QFETCH(int, pauseBefore);
    QFETCH(VirtualStm32::RunState, chipState);

    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(openOnlyBoard(worker, board));

    if (action == "bootloader")
        worker.SetBootModeZelvan(true);
    else if (action == "firmware")
        worker.SetBootModeZelvan(false);
    else
        worker.ResetZelvan();
    // Read right after the call returns, so the last timing check below can see whether the method
    // paused after its final call before returning.
    const qint64 returnedNs = fixture.bridge().nowNs();

    QVector<BridgeCall> calls = board.calls();
    QStringList recorded;
    // Every call in the sequence must have reached the board with Success, not merely have been
    // attempted.
    for (const BridgeCall &call : calls) {
        QCOMPARE(call.status, Bridge::Success);
        recorded.append(describe(call));
    }
    QCOMPARE(recorded, expected);
    // For the bootloader row this is calls[3].atNs - calls[2].atNs; only the first pause inside
    // the sequence is checked.
    QVERIFY(calls.at(pauseBefore).atNs - calls.at(pauseBefore - 1).atNs >= PauseNs);
    QVERIFY(returnedNs - calls.last().atNs >= PauseNs);
    QCOMPARE(board.chipState(), chipState);
}

void TestBootLines::resetWithoutBoard()
{
    VirtualBoardFixture fixture;
    KZ_SI_USBXpressDev worker(fixture.library());
    LogRecorder log;
    const qint64 startNs = fixture.bridge().nowNs();
    // No board was opened, so the reset runs without a handle. All three latch writes are still
    // attempted and fail with SI_INVALID_HANDLE, two logged by setReset and one by setBoot0, and
    // both pauses are still taken.
    worker.ResetZelvan();

    QCOMPARE(fixture.bridge().callCount(BridgeOperation::WriteLatch), quint64(3));
    QCOMPARE(log.count("KZ_SI_USBXpressDev::setReset: SI_INVALID_HANDLE"), 2);
    QCOMPARE(log.count("KZ_SI_USBXpressDev::setBoot0: SI_INVALID_HANDLE"), 1);
    QVERIFY(fixture.bridge().nowNs() - startNs >= 2 * PauseNs);
}

void TestBootLines::failedLineControlKeepsTheBoardInReset()
{
    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(openOnlyBoard(worker, board));
    LogRecorder log;

    // Every line-control call now fails. The failed call is still recorded, and the sequence stops
    // before any later latch write, which leaves the board held in reset.
    fixture.bridge().injectStatus(BridgeOperation::SetLineControl, Bridge::DeviceIoFailed);
    worker.SetBootModeZelvan(true);

    QCOMPARE(log.count("KZ_SI_USBXpressDev::SetBootModeZelvan: SI_DEVICE_IO_FAILED"), 1);
    QCOMPARE(recordedCalls(board), QStringList({"latch 1=0", "line 0820"}));
    QCOMPARE(board.chipState(), VirtualStm32::RunState::HeldInReset);
}

void TestBootLines::failedLatchWriteStopsTheRestart_data()
{
    QTest::addColumn<int>("skipCalls"); // latch writes that go through before the failing one
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("errorLine");
    QTest::addColumn<QString>("why");

    // With no write let through, the first latch write fails and is the only recorded call.
    QTest::newRow("RESET low fails") << 0 << QStringList{"latch 1=0"}
                                     << "KZ_SI_USBXpressDev::setReset: SI_DEVICE_IO_FAILED"
                                     << "RESET not driven: SI_DEVICE_IO_FAILED";
    // One latch write and the line-control call pass, then the second latch write fails; the
    // failing call still shows in the record.
    QTest::newRow("BOOT0 fails") << 1 << QStringList{"latch 1=0", "line 0820", "latch 2=0"}
                                 << "KZ_SI_USBXpressDev::setBoot0: SI_DEVICE_IO_FAILED"
                                 << "BOOT0 not driven: SI_DEVICE_IO_FAILED";
}

// A latch write that fails ends the restart there, and the caller hears of it.
void TestBootLines::failedLatchWriteStopsTheRestart()
{
    QFETCH(int, skipCalls);
    QFETCH(QStringList, expected);
    QFETCH(QString, errorLine);
    QFETCH(QString, why);

    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(openOnlyBoard(worker, board));
    LogRecorder log;

    // One failure, let through after skipCalls latch writes; the failing call still reaches the
    // board's record.
    fixture.bridge().injectStatus(BridgeOperation::WriteLatch, Bridge::DeviceIoFailed, 1,
                                  VirtualBridge::FaultEffect::Skipped, skipCalls);
    QCOMPARE(worker.SetBootModeZelvan(true), why);
    QCOMPARE(log.count(errorLine), 1);
    QCOMPARE(recordedCalls(board), expected);
    // The single injected failure is used up, so the next switch into the firmware runs through
    // and returns an empty string.
    QCOMPARE(worker.SetBootModeZelvan(false), QString());
}

// The update stops at the failing latch write, with the bridge's status in the log, instead of syncing
// with a board that never entered its bootloader.
void TestBootLines::failedLatchWriteEndsTheUpdate()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("small.hex");
    QVERIFY(writeSmallHex(path));

    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    // Kept so the end of the test can show that the failed update wrote nothing to the board's
    // flash.
    const QByteArray flash = board.flash();
    KZ_SI_USBXpressDev worker(fixture.library());
    QSignalSpy finished(&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish);
    QTRY_COMPARE_WITH_TIMEOUT(worker.getDeviceList().size(), 1, 10000);
    QCOMPARE(worker.openDevice(0), qint16(1));
    LogRecorder log;
    // Enough failures that the update's first latch write fails.
    fixture.bridge().injectStatus(BridgeOperation::WriteLatch, Bridge::DeviceIoFailed, 100);
    board.clearCalls();
    worker.SLOT_StartFirmwareUpdate(path);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    // The finish signal's first argument is -1 for this failure.
    QCOMPARE(finished.first().first().value<qint8>(), qint8(-1));
    // One setReset failure and no bridge Write call show that the update ended at its first latch
    // write, before anything was sent.
    QCOMPARE(log.count("KZ_SI_USBXpressDev::setReset: SI_DEVICE_IO_FAILED"), 1);
    QCOMPARE(fixture.bridge().callCount(BridgeOperation::Write), quint64(0));
    QCOMPARE(board.flash(), flash);
}

// Returns what QTest::qExec returns; main adds this up with the other classes' results.
int runBootLineTests(int argc, char **argv)
{
    TestBootLines test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_BootLines.moc"
