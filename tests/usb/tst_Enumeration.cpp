// Device enumeration against the virtual bridge: additions, removals, shifting device numbers, the open
// board followed by its serial number, failing count and product strings.
#include "sim/VirtualBridge.h"
#include "sim/VirtualDevice.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tests/usb/UsbTests.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QtTest>
#include <functional>

namespace {

// Builds an entry as getDeviceList shows it. entry("A") gives "Zelvan Mini [0xA]", and an empty
// description gives " [0xB]" for B.
QString entry(const QString &serial, const QString &description = QStringLiteral("Zelvan Mini"))
{
    return description + " [0x" + serial + "]";
}

// A worker on boards A, B, C ... whose signals are all counted. The bridge's lock is held while the
// worker starts and the spies connect, so that its first refresh cannot come before them.
struct ListedWorker
{
    // Boards are added first. beforeStart may then change the bridge, for example by injecting
    // faults, before the worker exists, so the first refresh already meets those changes.
    explicit ListedWorker(const QStringList &serials,
                          const std::function<void(VirtualBridge &)> &beforeStart = nullptr)
    {
        for (const QString &serial : serials)
            boards.append(fixture.addBoard(serial));
        if (beforeStart)
            beforeStart(fixture.bridge());
        fixture.bridge().withAllDevices([this](const QVector<VirtualDevice *> &, qint64) {
            worker.reset(new KZ_SI_USBXpressDev(fixture.library()));
            listChanged.reset(
                new QSignalSpy(worker.data(), &KZ_SI_USBXpressDev::SIGNAL_newDeviceListAvailable));
            closed.reset(new QSignalSpy(worker.data(), &KZ_SI_USBXpressDev::SIGNAL_connectionClosed));
        });
    }
    // The count is checked before waiting because the first list may already have been signalled.
    bool waitForFirstList() { return listChanged->count() > 0 || listChanged->wait(10000); }
    VirtualBoard board(const QString &serial) const
    {
        for (const VirtualBoard &board : boards) {
            if (board.serialNumber() == serial)
                return board;
        }
        // qFatal does not return, so an unknown serial aborts the run instead of falling off the
        // end of the function.
        qFatal("no board %s", qPrintable(serial));
    }

    // Declared first, so it is destroyed last: the spies and the worker go before the bridge
    // library they use.
    VirtualBoardFixture fixture;
    QList<VirtualBoard> boards;
    QScopedPointer<KZ_SI_USBXpressDev> worker;
    QScopedPointer<QSignalSpy> listChanged;
    QScopedPointer<QSignalSpy> closed;
};

} // namespace

class TestEnumeration : public QObject
{
    Q_OBJECT

private slots:
    void firstRefreshSignalsOnceAndUnchangedRefreshesNothing_data();
    void firstRefreshSignalsOnceAndUnchangedRefreshesNothing();
    void listConnectedLateIsStillAnnounced();
    void unreadableBusIsNoEmptyBus();
    void newBoardIsAppended();
    void listedBoardKeepsPositionAndDescription();
    void duplicateSerialsGiveOneEntry();
    void adjacentBoardsVanishInOneRefresh();
    void openBoardUnplugged_data();
    void openBoardUnplugged();
    void failingCount_data();
    void failingCount();
    void failingProductString_data();
    void failingProductString();
};

void TestEnumeration::firstRefreshSignalsOnceAndUnchangedRefreshesNothing_data()
{
    QTest::addColumn<QStringList>("serials");
    QTest::newRow("no board") << QStringList();
    QTest::newRow("two boards") << QStringList{"A", "B"};
}

void TestEnumeration::firstRefreshSignalsOnceAndUnchangedRefreshesNothing()
{
    QFETCH(QStringList, serials);
    ListedWorker listed(serials);
    QVERIFY(listed.waitForFirstList());
    // Two more refreshes over the same boards must not signal again.
    QVERIFY(listed.fixture.waitForRefresh());
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.listChanged->count(), 1);
    QStringList expected;
    for (const QString &serial : serials)
        expected.append(entry(serial));
    QCOMPARE(listed.worker->getDeviceList(), expected);
}

void TestEnumeration::listConnectedLateIsStillAnnounced()
{
    VirtualBoardFixture fixture;
    fixture.addBoard("A");
    KZ_SI_USBXpressDev worker(fixture.library());
    // The first refresh runs before anybody listens.
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
    // Connected only after the list was filled. The next refresh must still signal once, and the
    // one after it not at all.
    QSignalSpy listChanged(&worker, &KZ_SI_USBXpressDev::SIGNAL_newDeviceListAvailable);
    QVERIFY(fixture.waitForRefresh());
    QCOMPARE(listChanged.count(), 1);
    QVERIFY(fixture.waitForRefresh());
    QCOMPARE(listChanged.count(), 1);
}

// A bus that cannot be read (a USB library that cannot start) leaves the list empty, and the worker
// keeps the reason, so that a tool does not report it as a bus without boards.
void TestEnumeration::unreadableBusIsNoEmptyBus()
{
    VirtualBoardFixture fixture;
    fixture.addBoard("A");
    // Enough failures for every count the worker makes during the test.
    fixture.bridge().injectStatus(BridgeOperation::GetNumDevices, Bridge::DeviceIoFailed, 1000000);
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(fixture.waitForRefresh());
    QVERIFY(worker.getDeviceList().isEmpty());
    // The status stays DeviceIoFailed while the list is empty. Once the faults are cleared, the
    // next refresh lists A and reports Success.
    QCOMPARE(worker.listStatus(), Bridge::DeviceIoFailed);

    fixture.bridge().clearInjectedStatuses();
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
    QCOMPARE(worker.listStatus(), Bridge::Success);
}

void TestEnumeration::newBoardIsAppended()
{
    ListedWorker listed({"A", "B"});
    QVERIFY(listed.waitForFirstList());
    LogRecorder log;
    listed.fixture.addBoard("C", "Bench board");
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.worker->getDeviceList(),
             QStringList({entry("A"), entry("B"), entry("C", "Bench board")}));
    // One signal for the first list and one for the refresh that appended C.
    QCOMPARE(listed.listChanged->count(), 2);
    QCOMPARE(log.count("KZ_SI_USBXpressDev::fillListOfDevice: Add Device Index"), 1);
}

void TestEnumeration::listedBoardKeepsPositionAndDescription()
{
    ListedWorker listed({"A", "B", "C"});
    QVERIFY(listed.waitForFirstList());
    listed.board("A").unplug();
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.worker->getDeviceList(), QStringList({entry("B"), entry("C")}));

    // A comes back with device number 0 but is appended; B's new description is not taken over.
    listed.board("A").plug();
    listed.board("B").setDescription("Renamed");
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.worker->getDeviceList(), QStringList({entry("B"), entry("C"), entry("A")}));

    // Each position opens the board it shows, whatever its device number.
    QCOMPARE(listed.worker->openDevice(2), qint16(1));
    QVERIFY(listed.board("A").isOpenByHost());
    QCOMPARE(listed.worker->closeDev(), qint16(1));
    QCOMPARE(listed.worker->openDevice(0), qint16(1));
    QVERIFY(listed.board("B").isOpenByHost());
}

void TestEnumeration::duplicateSerialsGiveOneEntry()
{
    VirtualBoardFixture fixture;
    fixture.addBoard("SAME", "first");
    fixture.addBoard("SAME", "second");
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(fixture.waitForRefresh());
    // One entry, with the first board's description; opening it is refused (the wrong-board tests).
    QCOMPARE(worker.getDeviceList(), QStringList{entry("SAME", "first")});
}

void TestEnumeration::adjacentBoardsVanishInOneRefresh()
{
    ListedWorker listed({"A", "B", "C", "D"});
    QVERIFY(listed.waitForFirstList());
    LogRecorder log;
    // B and C go in one step, so a single refresh sees both of them missing.
    listed.fixture.unplugTogether({"B", "C"});
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.worker->getDeviceList(), QStringList({entry("A"), entry("D")}));
    // One signal for the whole refresh, on top of the first list's signal.
    QCOMPARE(listed.listChanged->count(), 2);
    // Both removals are logged at index 1: once B at index 1 is removed, C moves into index 1.
    QCOMPARE(log.lines().filter("Remove Device Index 1").size(), 2);
}

void TestEnumeration::openBoardUnplugged_data()
{
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("firstUnplug");
    QTest::addColumn<QString>("secondUnplug"); // empty: none
    QTest::addColumn<bool>("closed");

    // B is open as device number 1 and is itself unplugged.
    QTest::newRow("device numbers unchanged") << "B"
                                              << "B"
                                              << "" << true;
    // C opens as number 2. Unplugging A moves it to number 1, and only unplugging C closes it.
    QTest::newRow("after the numbers shifted") << "C"
                                               << "A"
                                               << "C" << true;
    // B opens as number 1. After A goes, B is number 0 and C holds number 1, so unplugging C must
    // leave B open.
    QTest::newRow("another board takes the open board's old number") << "B"
                                                                     << "A"
                                                                     << "C" << false;
}

void TestEnumeration::openBoardUnplugged()
{
    QFETCH(QString, open);
    QFETCH(QString, firstUnplug);
    QFETCH(QString, secondUnplug);
    QFETCH(bool, closed);

    ListedWorker listed({"A", "B", "C"});
    QVERIFY(listed.waitForFirstList());
    // Opens by the position of the board's entry, which for A, B and C is also its device number.
    QCOMPARE(listed.worker->openDevice(quint16(listed.worker->getDeviceList().indexOf(entry(open)))),
             qint16(1));
    listed.board(firstUnplug).unplug();
    QVERIFY(listed.fixture.waitForRefresh());
    if (!secondUnplug.isEmpty()) {
        listed.board(secondUnplug).unplug();
        QVERIFY(listed.fixture.waitForRefresh());
    }

    QCOMPARE(listed.closed->count(), closed ? 1 : 0);
    QCOMPARE(listed.worker->isOpen(), !closed);
    // The board stays open by the host only in rows where it was neither closed nor unplugged.
    QCOMPARE(listed.board(open).isOpenByHost(), !closed && listed.board(open).isPlugged());
}

void TestEnumeration::failingCount_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");
    QTest::newRow("device not found") << 255 << "SI_DEVICE_NOT_FOUND";
    QTest::newRow("invalid parameter") << 6 << "SI_INVALID_PARAMETER";
    // Statuses 255 and 6 are logged by name. Status 8, SI_DEVICE_IO_FAILED in the name table, must
    // leave no getNumUSBdevs line at all.
    QTest::newRow("other status") << 8 << "";
}

void TestEnumeration::failingCount()
{
    QFETCH(int, status);
    QFETCH(QString, logged);

    ListedWorker listed({"A", "B"});
    QVERIFY(listed.waitForFirstList());
    // A is opened so the test can see that a failed count also closes the open board.
    QCOMPARE(listed.worker->openDevice(0), qint16(1));
    LogRecorder log;
    // Injected without a count; the refresh after the failing one lists A and B again, in that
    // order.
    listed.fixture.bridge().injectStatus(BridgeOperation::GetNumDevices, status);
    QVERIFY(listed.fixture.waitForRefresh());
    // A failed count sees no board: every entry goes, the open one closed.
    QCOMPARE(log.count("KZ_SI_USBXpressDev::getNumUSBdevs: " + logged), logged.isEmpty() ? 0 : 1);
    QCOMPARE(log.count("Remove Device Index"), 2);
    // Only the open board's close is signalled, and A is no longer open by the host.
    QCOMPARE(listed.closed->count(), 1);
    QVERIFY(!listed.board("A").isOpenByHost());
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.worker->getDeviceList(), QStringList({entry("A"), entry("B")}));
}

void TestEnumeration::failingProductString_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("firstList");
    QTest::addColumn<QString>("logged");
    // Statuses 255 and 6 end the scan at B, so only A is listed. Status 8 lists B with an empty
    // description and goes on to C.
    QTest::newRow("device not found ends the scan")
        << 255 << QStringList{entry("A")} << "SI_DEVICE_NOT_FOUND";
    QTest::newRow("invalid parameter ends the scan")
        << 6 << QStringList{entry("A")} << "SI_INVALID_PARAMETER";
    QTest::newRow("other status leaves the string empty")
        << 8 << QStringList({entry("A"), entry("B", ""), entry("C")}) << "";
}

void TestEnumeration::failingProductString()
{
    QFETCH(int, status);
    QFETCH(QStringList, firstList);
    QFETCH(QString, logged);

    LogRecorder log;
    // The description of device 1 (after A's description and serial number) fails once.
    ListedWorker listed({"A", "B", "C"}, [status](VirtualBridge &bridge) {
        // Injected inside beforeStart so the worker's very first scan meets it.
        bridge.injectStatus(BridgeOperation::GetProductString, status, 1, VirtualBridge::FaultEffect::Skipped,
                            2);
    });
    QVERIFY(listed.waitForFirstList());
    QCOMPARE(listed.worker->getDeviceList(), firstList);
    QCOMPARE(log.count("KZ_SI_USBXpressDev::getDeviceInfo: " + logged), logged.isEmpty() ? 0 : 1);

    // Boards left out are appended by the next refresh that reads them.
    QVERIFY(listed.fixture.waitForRefresh());
    QCOMPARE(listed.worker->getDeviceList().size(), 3);
}

int runEnumerationTests(int argc, char **argv)
{
    TestEnumeration test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Enumeration.moc"
