// The chosen board and no other: opening a row when device numbers have shifted since the list was
// made, two boards with one serial number, and a handle left dead by an unplug and replug between two
// refreshes.
#include "sim/VirtualBridge.h"
#include "sim/VirtualDevice.h"
#include "tests/support/FlashImages.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/RefreshGate.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tests/usb/UsbTests.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(BridgeOperation)

namespace {

// The tables name boards by one letter; their serial numbers are long enough to be found in log lines.
QString serial(const QString &letter)
{
    return "ZV00000" + letter;
}

QString entry(const QString &letter)
{
    return "Zelvan Mini [0x" + serial(letter) + "]";
}

// A worker behind a refresh gate on boards with the given serial numbers, its list made and its
// signals counted.
struct GatedWorker
{
    explicit GatedWorker(const QStringList &letters) : gate(fixture.library())
    {
        for (const QString &letter : letters)
            boards.append(fixture.addBoard(serial(letter)));
        worker.reset(new KZ_SI_USBXpressDev(gate));
        closed.reset(new QSignalSpy(worker.data(), &KZ_SI_USBXpressDev::SIGNAL_connectionClosed));
        listChanged.reset(new QSignalSpy(worker.data(), &KZ_SI_USBXpressDev::SIGNAL_newDeviceListAvailable));
    }
    ~GatedWorker()
    {
        if (shut)
            gate.open();
    }

    bool waitForList(int entries)
    {
        return QTest::qWaitFor([&] { return worker->getDeviceList().size() == entries; }, 20000);
    }
    void shutGate()
    {
        gate.shut();
        shut = true;
    }
    void openGate()
    {
        gate.open();
        shut = false;
    }
    VirtualBoard board(const QString &letter) const
    {
        for (const VirtualBoard &board : boards) {
            if (board.serialNumber() == serial(letter))
                return board;
        }
        qFatal("no board %s", qPrintable(letter));
    }
    // Boards the host has open, by letter, in the order they were added.
    QStringList openBoards() const
    {
        QStringList open;
        for (const VirtualBoard &board : boards) {
            if (board.isOpenByHost())
                open.append(board.serialNumber().right(1));
        }
        return open;
    }
    // Steps separated by spaces: "-X" unplugs board X, "+X" plugs it, "~X" unplugs and plugs it at
    // once (no refresh can see it gone), "r" waits for a whole refresh.
    bool run(const QString &steps)
    {
        for (const QString &step : steps.split(' ', Qt::SkipEmptyParts)) {
            const QString letter = step.mid(1);
            if (step == "r") {
                if (!fixture.waitForRefresh())
                    return false;
            } else if (step.startsWith('-')) {
                board(letter).unplug();
            } else if (step.startsWith('+')) {
                board(letter).plug();
            } else if (step.startsWith('~')) {
                fixture.bridge().withDevice(board(letter).id(), [](VirtualDevice &device, qint64 nowNs) {
                    device.unplug();
                    device.plug(nowNs);
                });
            }
        }
        return true;
    }

    VirtualBoardFixture fixture;
    RefreshGate gate;
    bool shut = false;
    QList<VirtualBoard> boards;
    QScopedPointer<KZ_SI_USBXpressDev> worker;
    QScopedPointer<QSignalSpy> closed;
    QScopedPointer<QSignalSpy> listChanged;
};

} // namespace

class TestWrongBoard : public QObject
{
    Q_OBJECT

private slots:
    void openReachesTheChosenBoard_data();
    void openReachesTheChosenBoard();
    void busErrorClosesTheHandle_data();
    void busErrorClosesTheHandle();
    void updateEndsWithItsBoard();
};

void TestWrongBoard::openReachesTheChosenBoard_data()
{
    QTest::addColumn<QStringList>("boards");
    QTest::addColumn<QString>("listed");     // steps before the list the row is taken from
    QTest::addColumn<QString>("beforeOpen"); // steps between that list and the open, with no refresh
    QTest::addColumn<QString>("chosen");     // the board whose row is opened
    QTest::addColumn<bool>("opens");         // the open reaches the chosen board; otherwise it is refused
    QTest::addColumn<QString>("afterOpen");  // steps after the open, refreshes running
    QTest::addColumn<int>("closedSignals");
    QTest::addColumn<bool>("reopens"); // at the end the chosen row opens its board again

    const QStringList abc{"A", "B", "C"};
    QTest::newRow("lower board unplugged before the open") << abc << ""
                                                           << "-A"
                                                           << "B" << true << "" << 0 << false;
    QTest::newRow("board in between unplugged before the open, the chosen one moved down")
        << abc << ""
        << "-B"
        << "C" << true << "" << 0 << false;
    QTest::newRow("chosen board unplugged before the open") << abc << ""
                                                            << "-B"
                                                            << "B" << false << "" << 0 << false;
    QTest::newRow("lower board plugged back before the open") << abc << "-A r"
                                                              << "+A"
                                                              << "B" << true << "" << 0 << false;
    QTest::newRow("shift before the open, the chosen board unplugged after")
        << abc << ""
        << "-A"
        << "B" << true << "-B r" << 1 << false;
    QTest::newRow("shift before and after the open, then the chosen board unplugged")
        << abc << ""
        << "-A"
        << "C" << true << "+A r -C r" << 1 << false;
    QTest::newRow("open board unplugged and plugged back between two refreshes")
        << abc << ""
        << ""
        << "B" << true << "~B r r" << 1 << true;
    QTest::newRow("shift before the open, then the open board plugged back between two refreshes")
        << abc << ""
        << "-A"
        << "C" << true << "~C r r" << 1 << true;
    // Two boards with one serial number cannot be told apart: neither is opened while both are there.
    QTest::newRow("two boards with one serial number") << QStringList{"A", "X", "X"} << ""
                                                       << ""
                                                       << "X" << false << "r" << 0 << false;
}

void TestWrongBoard::openReachesTheChosenBoard()
{
    QFETCH(QStringList, boards);
    QFETCH(QString, listed);
    QFETCH(QString, beforeOpen);
    QFETCH(QString, chosen);
    QFETCH(bool, opens);
    QFETCH(QString, afterOpen);
    QFETCH(int, closedSignals);
    QFETCH(bool, reopens);

    GatedWorker setup(boards);
    boards.removeDuplicates();
    QVERIFY(setup.waitForList(boards.size()));
    QVERIFY(setup.run(listed));
    QVERIFY(setup.fixture.waitForRefresh());
    const int row = setup.worker->getDeviceList().indexOf(entry(chosen));
    QVERIFY(row >= 0);

    // The worker's list stays as it is while the bus changes under it, as between two refreshes.
    setup.shutGate();
    QVERIFY(setup.run(beforeOpen));
    LogRecorder log;
    const qint16 result = setup.worker->openDevice(quint16(row));
    setup.openGate();

    QCOMPARE(result, qint16(opens ? 1 : -1));
    QCOMPARE(setup.worker->isOpen(), opens);
    QCOMPARE(setup.openBoards(), opens ? QStringList{chosen} : QStringList());
    if (!opens)
        QVERIFY2(!log.lines().filter("openDevice").filter(serial(chosen)).isEmpty(),
                 qPrintable(log.lines().join('\n')));

    QVERIFY(setup.run(afterOpen));
    QVERIFY(setup.fixture.waitForRefresh());
    QCOMPARE(setup.closed->count(), closedSignals);
    // A dead handle is reported once, not on every pass.
    QVERIFY2(log.count("SI_DEVICE_IO_FAILED") <= 1, qPrintable(log.lines().filter("ERROR").join('\n')));
    if (closedSignals > 0) {
        QVERIFY(!setup.worker->isOpen());
        QCOMPARE(setup.openBoards(), QStringList());
    }

    if (reopens) {
        const int position = setup.worker->getDeviceList().indexOf(entry(chosen));
        QVERIFY(position >= 0);
        QCOMPARE(setup.worker->openDevice(quint16(position)), qint16(1));
        QCOMPARE(setup.openBoards(), QStringList{chosen});
    }
}

void TestWrongBoard::busErrorClosesTheHandle_data()
{
    QTest::addColumn<BridgeOperation>("operation");
    QTest::newRow("queue check") << BridgeOperation::CheckRxQueue;
    QTest::newRow("read") << BridgeOperation::Read;
}

void TestWrongBoard::busErrorClosesTheHandle()
{
    QFETCH(BridgeOperation, operation);

    GatedWorker setup({"A", "B"});
    setup.board("B").setDebugIntervalMs(2);
    QVERIFY(setup.waitForList(2));
    QVERIFY(setup.fixture.waitForRefresh());
    setup.listChanged->clear();
    QCOMPARE(setup.worker->openDevice(1), qint16(1));
    LogRecorder log;

    // From now on every call of the operation fails as on a board gone from the bus.
    setup.fixture.bridge().injectStatus(operation, Bridge::DeviceIoFailed, -1);
    QTRY_COMPARE_WITH_TIMEOUT(setup.closed->count(), 1, 20000);
    QVERIFY(!setup.worker->isOpen());
    QCOMPARE(setup.openBoards(), QStringList());
    // The list is announced again after the loss, although it has not changed: the window's automatic
    // reconnection hangs on that signal.
    QTRY_COMPARE_WITH_TIMEOUT(setup.listChanged->count(), 1, 20000);
    QVERIFY(setup.fixture.waitForRefresh());
    QCOMPARE(setup.closed->count(), 1);
    QCOMPARE(setup.listChanged->count(), 1);
    QCOMPARE(log.lines().filter("ERROR"),
             QStringList{QStringLiteral("ERROR[FileLoader]->KZ_SI_USBXpressDev::%1: SI_DEVICE_IO_FAILED")
                             .arg(operation == BridgeOperation::Read ? "ReadData" : "BytesAvailable")});

    setup.fixture.bridge().clearInjectedStatuses();
    QCOMPARE(setup.worker->openDevice(1), qint16(1));
    QCOMPARE(setup.openBoards(), QStringList{"B"});
}

void TestWrongBoard::updateEndsWithItsBoard()
{
    // A small image; board A never acknowledges a data block, so its update runs for many passes.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("small.hex");
    QVERIFY(writeSmallHex(path));

    GatedWorker setup({"A", "B"});
    Stm32BootloaderFaults silentData;
    silentData.rules = {
        {Stm32BootloaderFaults::Step::WriteData, 0, Stm32BootloaderFaults::Reaction::Silence, {}}};
    setup.board("A").setBootloaderFaults(silentData);
    QVERIFY(setup.waitForList(2));
    QCOMPARE(setup.worker->openDevice(0), qint16(1));
    QSignalSpy finished(setup.worker.data(), &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish);
    setup.worker->SLOT_StartFirmwareUpdate(path);

    // The loop stands still at its next refresh while A is closed and B opened.
    setup.shutGate();
    QTRY_VERIFY_WITH_TIMEOUT(setup.gate.holdsRefresh(), 60000);
    QCOMPARE(finished.count(), 0);
    setup.board("B").clearCalls();
    QCOMPARE(setup.worker->closeDev(), qint16(1));
    LogRecorder log;
    // The update has not yet seen its board go: opening another one now would hand it that board.
    QCOMPARE(setup.worker->openDevice(1), qint16(-1));
    QCOMPARE(log.count("KZ_SI_USBXpressDev::openDevice: Firmware update still running"), 1);
    setup.openGate();

    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QCOMPARE(finished.first().first().value<qint8>(), qint8(-1));
    QCOMPARE(setup.worker->openDevice(1), qint16(1));
    QVERIFY(setup.fixture.waitForRefresh());
    QCOMPARE(finished.count(), 1);
    // B saw its own open and nothing of the update: no reset, no bootloader bytes.
    QList<BridgeOperation> operations;
    for (const BridgeCall &call : setup.board("B").calls())
        operations.append(call.operation);
    QCOMPARE(operations, QList<BridgeOperation>({BridgeOperation::Open, BridgeOperation::SetBaudRate,
                                                 BridgeOperation::SetLineControl}));
}

int runWrongBoardTests(int argc, char **argv)
{
    TestWrongBoard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WrongBoard.moc"
