// The `usb` back end's real libusb side on a bus that umockdev fakes from a hand-written description of
// one Zelvan bridge, a CP2102N with its bulk pair at 0x82/0x02 (sysfs attributes and USB descriptors).
// Runs under umockdev-wrapper. Without a chip behind the device node umockdev answers no usbfs request:
// libusb opens the node, but claiming the interface fails, so opening the bridge is refused. With the
// simulated chip answering the usbfs ioctls, the device worker writes a firmware through libusb's own
// kernel driver, claim, control and bulk calls, and its reception runs on libusb's asynchronous transfers.
#include <umockdev.h>

#include "cp210x/Cp210xBridge.h"
#include "cp210x/LibusbBus.h"
#include "sim/SimulatedUsbBus.h"
#include "tests/cp210x/UsbfsChip.h"
#include "tests/support/FlashImages.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/WorkerConsole.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One virtual board behind a simulated chip that answers the usbfs ioctls on the faked device node. The
// board's serial number differs from the node's sysfs attribute (ZV000042), so a listing shows that the
// strings came from sysfs, without asking the device.
struct ChipOnTheNode
{
    // udevControl: where the bus looks for a running udevd.
    explicit ChipOnTheNode(UMockdevTestbed *testbed,
                           const QString &udevControl = QStringLiteral("/run/udev/control"))
        : boards(std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::Instant)),
          board(boards->addBoard(QStringLiteral("ZV000099"), QStringLiteral("Zelvan Mini"))), bus(boards)
    {
        bus.listDevices(&devices);
        if (devices.size() == 1)
            chip = std::make_unique<UsbfsChip>(testbed, "/dev/bus/usb/001/005", *devices.front());
        bridge = std::make_unique<Cp210xBridge>(std::make_unique<LibusbBus>(udevControl),
                                                bridgeUsbIds(QString(), &idErrors));
    }
    bool ready() const { return chip && chip->attached(); }

    // Lists the bus through libusb and opens device 0; NoHandle when either fails.
    Bridge::Handle openThroughLibusb()
    {
        quint32 count = 0;
        Bridge::Handle handle = Bridge::NoHandle;
        if (bridge->getNumDevices(&count) != Bridge::Success || bridge->open(0, &handle) != Bridge::Success)
            return Bridge::NoHandle;
        return handle;
    }

    std::shared_ptr<VirtualBridge> boards;
    VirtualBoard board;
    SimulatedUsbBus bus;
    std::vector<std::shared_ptr<UsbDevice>> devices;
    std::unique_ptr<UsbfsChip> chip;
    QStringList idErrors;
    // The `usb` back end on the real libusb; closed before the chip leaves the node.
    std::unique_ptr<Cp210xBridge> bridge;
};

// The described bridge once more, one port further on, with an address and serial number (ZV000043) of its
// own; empty when the description cannot be read.
QByteArray secondBridge()
{
    QFile description(QStringLiteral(ZELVAN_UMOCKDEV_DEVICE));
    if (!description.open(QIODevice::ReadOnly))
        return QByteArray();
    return description.readAll()
        .replace("usb1/1-2", "usb1/1-3")
        .replace("001/005", "001/006")
        .replace("DEVNUM=005", "DEVNUM=006")
        .replace("devnum=5", "devnum=6")
        .replace("MINOR=4", "MINOR=5")
        .replace("ZV000042", "ZV000043");
}
const char *const SecondPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
const char *const BridgePath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

} // namespace

class TestCp210xUmockdev : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void listsTheBridge_data();
    void listsTheBridge();
    void refusedOpenLeavesNothingOpen();
    void ttyOfTheInterface();
    void listStaysTrueWithoutUdevd();
    void receptionGoesOnInANewSession();
    void receptionThroughAsynchronousTransfers();
    void unpluggedBoardFailsEveryCall();
    void firmwareUpdateThroughUsbfs();
    void cliFlashesThroughUsbfs();

private:
    UMockdevTestbed *m_Testbed = nullptr;
};

void TestCp210xUmockdev::initTestCase()
{
    // The test bed sets the environment that the preloaded library follows; only then can that be asked.
    m_Testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        QSKIP("not started under umockdev-wrapper, so libusb would see the real bus: the libusb side is not "
              "checked");
    GError *error = nullptr;
    const bool added = umockdev_testbed_add_from_file(m_Testbed, ZELVAN_UMOCKDEV_DEVICE, &error);
    if (!added) {
        const QByteArray message = error ? QByteArray(error->message) : QByteArray("unknown error");
        g_clear_error(&error);
        QFAIL(message.constData());
    }
}

void TestCp210xUmockdev::cleanupTestCase()
{
    if (m_Testbed)
        g_object_unref(m_Testbed);
}

void TestCp210xUmockdev::listsTheBridge_data()
{
    QTest::addColumn<quint32>("option");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("serial number") << Bridge::ProductSerialNumber << QByteArray("ZV000042");
    QTest::newRow("description") << Bridge::ProductDescription << QByteArray("Zelvan Mini");
    QTest::newRow("vendor ID") << Bridge::ProductVid << QByteArray("10C4");
    QTest::newRow("product ID") << Bridge::ProductPid << QByteArray("EA60");
    QTest::newRow("place on the bus") << Bridge::ProductLinkName << QByteArray("usb:1-2");
}

void TestCp210xUmockdev::listsTheBridge()
{
    QFETCH(quint32, option);
    QFETCH(QByteArray, expected);

    QStringList errors;
    Cp210xBridge bridge(std::make_unique<LibusbBus>(), bridgeUsbIds(QString(), &errors));
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);
    char text[Bridge::ProductStringSize];
    QCOMPARE(bridge.getProductString(0, text, option), Bridge::Success);
    QCOMPARE(QByteArray(text), expected);
}

void TestCp210xUmockdev::refusedOpenLeavesNothingOpen()
{
    QStringList errors;
    Cp210xBridge bridge(std::make_unique<LibusbBus>(), bridgeUsbIds(QString(), &errors));
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    LogRecorder log;
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::DeviceNotFound);
    QCOMPARE(handle, Bridge::NoHandle);
    QCOMPARE(log.count("Cp210xBridge::open: USB device 1-2"), 1);
    // Still listed, and a later open is refused the same way.
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);
    QCOMPARE(bridge.open(0, &handle), Bridge::DeviceNotFound);
}

// The tty that the kernel's serial driver made of the bridge's interface, as sysfs shows it: the `usb`
// back end looks for its holders before it detaches the driver.
void TestCp210xUmockdev::ttyOfTheInterface()
{
    // umockdev puts a class device straight into its parent's folder ("ttyUSB0/ttyUSB0"), where the
    // kernel has a folder of the class between ("ttyUSB0/tty/ttyUSB0"); the search takes either.
    gchar *interface = nullptr;
    gchar *port = nullptr;
    gchar *tty = nullptr;
    // The other tests expect the bridge without them.
    const auto removeAll = qScopeGuard([&] {
        for (gchar *path : {tty, port, interface}) {
            if (path)
                umockdev_testbed_remove_device(m_Testbed, path);
            g_free(path);
        }
    });
    interface = umockdev_testbed_add_device(m_Testbed, "usb", "1-2:1.0", BridgePath, "bInterfaceNumber", "00",
                                            nullptr, "DEVTYPE", "usb_interface", nullptr);
    QVERIFY(interface);
    port = umockdev_testbed_add_device(m_Testbed, "usb-serial", "ttyUSB0", interface, nullptr, nullptr);
    QVERIFY(port);
    tty = umockdev_testbed_add_device(m_Testbed, "tty", "ttyUSB0", port, nullptr, "DEVNAME", "/dev/ttyUSB0",
                                      nullptr);
    QVERIFY(tty);

    LibusbBus bus;
    std::vector<std::shared_ptr<UsbDevice>> devices;
    QCOMPARE(bus.listDevices(&devices), 0);
    QCOMPARE(int(devices.size()), 1);
    QCOMPARE(devices.front()->ttyNode(0), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(devices.front()->ttyNode(1), QString());
}

// Without udevd no uevent reaches libusb, so it never hears of a plug-in or plug-out; the bus sees the
// change in sysfs and lists through a new libusb session. umockdev announces a device it adds with a
// uevent, as udevd would, but sends none when it removes one: that plug-out is what libusb alone misses.
void TestCp210xUmockdev::listStaysTrueWithoutUdevd()
{
    const QByteArray second = secondBridge();
    QVERIFY(!second.isEmpty());
    const QTemporaryDir folder;
    QStringList errors;
    Cp210xBridge bridge(std::make_unique<LibusbBus>(folder.filePath(QStringLiteral("no-udevd/control"))),
                        bridgeUsbIds(QString(), &errors));
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);

    GError *error = nullptr;
    QVERIFY(umockdev_testbed_add_from_string(m_Testbed, second.constData(), &error));
    // The other tests expect the one bridge, also when this one fails half-way.
    bool removed = false;
    const auto removeSecond = qScopeGuard([&] {
        if (!removed)
            umockdev_testbed_remove_device(m_Testbed, SecondPath);
    });
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 2u);
    char serial[Bridge::ProductStringSize];
    QCOMPARE(bridge.getProductString(1, serial, Bridge::ProductSerialNumber), Bridge::Success);
    QCOMPARE(QByteArray(serial), QByteArray("ZV000043"));

    umockdev_testbed_remove_device(m_Testbed, SecondPath);
    removed = true;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);
    QCOMPARE(bridge.getProductString(0, serial, Bridge::ProductSerialNumber), Bridge::Success);
    QCOMPARE(QByteArray(serial), QByteArray("ZV000042"));
}

// A board opened in one libusb session keeps receiving after a change of the bus has started another:
// the event thread serves both.
void TestCp210xUmockdev::receptionGoesOnInANewSession()
{
    const QByteArray second = secondBridge();
    QVERIFY(!second.isEmpty());
    const QTemporaryDir folder;
    ChipOnTheNode node(m_Testbed, folder.filePath(QStringLiteral("no-udevd/control")));
    QVERIFY(node.ready());
    node.board.setDebugIntervalMs(1000000);
    Cp210xBridge &bridge = *node.bridge;
    const Bridge::Handle handle = node.openThroughLibusb();
    QVERIFY(handle != Bridge::NoHandle);

    GError *error = nullptr;
    QVERIFY(umockdev_testbed_add_from_string(m_Testbed, second.constData(), &error));
    const auto removeSecond = qScopeGuard([&] { umockdev_testbed_remove_device(m_Testbed, SecondPath); });
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 2u);

    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, 0), Bridge::Success);
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset), Bridge::Success);
    QByteArray said;
    QVERIFY(QTest::qWaitFor(
        [&] {
            char bytes[600];
            quint32 received = 0;
            if (bridge.read(handle, bytes, sizeof bytes, &received, nullptr) == Bridge::Success)
                said.append(bytes, int(received));
            return said.contains("started");
        },
        10000));
    QCOMPARE(bridge.close(handle), Bridge::Success);
}

// The reception's transfers wait in usbfs while the chip has nothing; a read then finds nothing and says
// so at once. What the board says afterwards comes in through them without anyone asking.
void TestCp210xUmockdev::receptionThroughAsynchronousTransfers()
{
    ChipOnTheNode node(m_Testbed);
    QVERIFY(node.ready());
    node.board.setDebugIntervalMs(1000000);
    Cp210xBridge &bridge = *node.bridge;
    LogRecorder log;
    const Bridge::Handle handle = node.openThroughLibusb();
    QVERIFY(handle != Bridge::NoHandle);
    QCOMPARE(log.count("USB device 1-2: CP2102N (QFN28), bulk IN 0x82, OUT 0x02, 64-byte packets"), 1);
    QCOMPARE(bridge.flushBuffers(handle, 1, 1), Bridge::Success);

    char bytes[600];
    quint32 received = 99;
    QCOMPARE(bridge.read(handle, bytes, sizeof bytes, &received, nullptr), Bridge::Success);
    QCOMPARE(received, 0u);

    // Restarted, the board says its banner: more packets than the transfers queued at once.
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, 0), Bridge::Success);
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset), Bridge::Success);
    QByteArray said;
    QVERIFY(QTest::qWaitFor(
        [&] {
            quint32 count = 0;
            if (bridge.read(handle, bytes, sizeof bytes, &count, nullptr) == Bridge::Success)
                said.append(bytes, int(count));
            return said.contains("started");
        },
        10000));
    QCOMPARE(bridge.close(handle), Bridge::Success);
    QCOMPARE(log.count("ERROR"), 0);
}

// usbfs refuses every request of a device gone from the bus (ENODEV); the reception's transfers end with
// it, and the back end reports the bus error on every call of the handle until it is closed.
void TestCp210xUmockdev::unpluggedBoardFailsEveryCall()
{
    ChipOnTheNode node(m_Testbed);
    QVERIFY(node.ready());
    Cp210xBridge &bridge = *node.bridge;
    const Bridge::Handle handle = node.openThroughLibusb();
    QVERIFY(handle != Bridge::NoHandle);

    node.board.unplug();
    char bytes[64] = {};
    quint32 count = 0;
    quint32 status = 0;
    QTRY_COMPARE_WITH_TIMEOUT(bridge.read(handle, bytes, sizeof bytes, &count, nullptr),
                              Bridge::DeviceIoFailed, 10000);
    QCOMPARE(bridge.write(handle, bytes, sizeof bytes, &count, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &status), Bridge::DeviceIoFailed);
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, 0), Bridge::DeviceIoFailed);
    QCOMPARE(bridge.close(handle), Bridge::Success);
}

void TestCp210xUmockdev::firmwareUpdateThroughUsbfs()
{
    const QString path = QStringLiteral(":/hex/TessunFix_1_0_37.hex");
    const QByteArray image = convertedImage(path);
    QVERIFY(!image.isEmpty());

    ChipOnTheNode node(m_Testbed);
    QVERIFY(node.ready());
    VirtualBoard &board = node.board;
    board.eraseFlash();

    SerialisedBridge library(*node.bridge);
    KZ_SI_USBXpressDev worker(library);
    WorkerConsole console(worker);
    QSignalSpy finished(&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish);
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceInfoList().size() == 1; }, 30000));
    QCOMPARE(worker.getDeviceInfoList().first().SerialNumber, QStringLiteral("ZV000042"));
    QCOMPARE(worker.openDevice(0), qint16(1));
    SimulatedUsbPort port = node.bus.port(board.id());
    QVERIFY(!port.kernelDriverBound);
    QVERIFY(port.claimedBy != 0);
    QVERIFY(port.uartEnabled);

    worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(QTest::qWaitFor([&] { return finished.count() >= 1; }, 100000));
    QCOMPARE(finished.first().first().value<qint8>(), qint8(1));
    QCOMPARE(board.flash(), erasedFlashHolding(image));
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    QTRY_VERIFY_WITH_TIMEOUT(console.received.contains("Firmware TessunFix 1.0.37 started"), 10000);

    QCOMPARE(worker.closeDev(), qint16(1));
    port = node.bus.port(board.id());
    QVERIFY(port.kernelDriverBound);
    QCOMPARE(port.claimedBy, quint64(0));
    QVERIFY(!port.uartEnabled);
}

// zelvan-cli as a user runs it on a real board: its own process, the `usb` back end, libusb's ioctls
// carried by umockdev's preloaded library to the chip in this process.
void TestCp210xUmockdev::cliFlashesThroughUsbfs()
{
    ChipOnTheNode node(m_Testbed);
    QVERIFY(node.ready());
    node.board.eraseFlash();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TessunFix_1_0_37.hex"));
    QVERIFY(QFile::copy(QStringLiteral(":/hex/TessunFix_1_0_37.hex"), path));
    const QByteArray image = convertedImage(path);
    QVERIFY(!image.isEmpty());

    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ZELVAN_BRIDGE"));
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(ZELVAN_CLI_EXE), {QStringLiteral("flash"), path});
    QVERIFY(cli.waitForFinished(120000));
    const QByteArray out = cli.readAllStandardOutput() + cli.readAllStandardError();
    QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("ZV000042: written"), out.constData());
    QCOMPARE(node.board.flash(), erasedFlashHolding(image));
    QVERIFY(node.bus.port(node.board.id()).kernelDriverBound);
}

QTEST_GUILESS_MAIN(TestCp210xUmockdev)
#include "tst_cp210x_umockdev.moc"
