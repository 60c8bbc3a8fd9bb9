// The `usb` back end end to end against simulated CP210x chips: enumeration, strings, open and close,
// the parts, the requests on the wire, reception, flush, line settings, the boot lines, unplugging, and
// whole firmware updates.
#include "cp210x/UsbResult.h"
#include "sim/VirtualDevice.h"
#include "tests/cp210x/UsbSimFixture.h"
#include "tests/support/FlashImages.h"
#include "tests/support/HeldPort.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tests/support/WorkerConsole.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QSignalSpy>

Q_DECLARE_METATYPE(Bridge::OpenFailure)
#include <QtTest>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

Q_DECLARE_METATYPE(QVector<quint8>)
Q_DECLARE_METATYPE(Hold)

namespace {

using Port = QVector<quint8>;
constexpr qint64 NsPerMs = 1000000;

// The chip's requests as its public description gives them, written out here and not taken from the back
// end, so that a wrong constant there fails here.
constexpr quint8 ToInterface = 0x41;
constexpr quint8 ToDevice = 0x40;
constexpr quint8 IfcEnable = 0x00;
constexpr quint8 SetLineCtl = 0x03;
constexpr quint8 Purge = 0x12;
constexpr quint16 WriteLatch = 0x37E1;
constexpr int UartInterface = 0;

// The latch writes and line settings the chip received, as "latch MASK=VALUE" and "line WORD".
QStringList bootLineRequests(const SimulatedUsbPort &port)
{
    QStringList seen;
    for (const SimulatedControlRequest &request : port.requests) {
        if (request.requestType == ToDevice && request.value == WriteLatch)
            seen.append(QStringLiteral("latch %1=%2").arg(request.index & 0xFF).arg(request.index >> 8));
        else if (request.requestType == ToInterface && request.request == SetLineCtl)
            seen.append(QStringLiteral("line %1").arg(request.value, 4, 16, QLatin1Char('0')));
    }
    return seen;
}

// The UART enable requests the chip received, "1" or "0" each.
QString uartSwitches(const SimulatedUsbPort &port)
{
    QString seen;
    for (const SimulatedControlRequest &request : port.requests) {
        if (request.requestType == ToInterface && request.request == IfcEnable)
            seen += QString::number(request.value);
    }
    return seen;
}

Bridge::Status readSome(BridgeLibrary &library, Bridge::Handle handle, quint32 wanted, QByteArray *into)
{
    QByteArray buffer(int(wanted), '\0');
    quint32 received = 0;
    const Bridge::Status status = library.read(handle, buffer.data(), wanted, &received, nullptr);
    if (received > wanted)
        return Bridge::InvalidRequestLength;
    into->append(buffer.left(int(received)));
    return status;
}

quint32 queued(BridgeLibrary &library, Bridge::Handle handle)
{
    quint32 count = 0;
    quint32 status = 0;
    return library.checkRxQueue(handle, &count, &status) == Bridge::Success ? count : 0xFFFFFFFF;
}

// Reads whatever the host buffer holds into *received until done() says it is enough, for up to ten seconds.
bool readUntil(BridgeLibrary &library, Bridge::Handle handle, QByteArray *received,
               const std::function<bool()> &done)
{
    return QTest::qWaitFor(
        [&] {
            const quint32 waiting = queued(library, handle);
            if (waiting > 0 && waiting != 0xFFFFFFFF)
                readSome(library, handle, waiting, received);
            return done();
        },
        10000);
}

// Bytes waiting in the chip's own receive buffer.
quint32 chipHolds(UsbSimFixture &fixture, const VirtualBoard &board)
{
    quint32 held = 0;
    fixture.boards().withDevice(board.id(),
                                [&](VirtualDevice &device, qint64) { held = device.queuedForHost(); });
    return held;
}

// The first listed device opened straight on the bus with its UART interface claimed, as another program
// (or a test that drives the chip itself) holds it; null when a step failed.
std::unique_ptr<UsbDeviceHandle> claimFirstDevice(SimulatedUsbBus &bus)
{
    std::vector<std::shared_ptr<UsbDevice>> devices;
    std::unique_ptr<UsbDeviceHandle> handle;
    if (bus.listDevices(&devices) != 0 || devices.empty() || devices.at(0)->open(&handle) != 0 ||
        handle->detachKernelDriver(UartInterface) != 0 || handle->claimInterface(UartInterface) != 0)
        return nullptr;
    return handle;
}

// A bus that can be made to fail its listing, as libusb does when the USB file system cannot be read.
class FailingBus final : public UsbBus
{
public:
    explicit FailingBus(UsbBus &bus) : m_Bus(bus) {}
    int listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices) override
    {
        return failing ? UsbResult::Io : m_Bus.listDevices(devices);
    }
    int handleEvents(unsigned int timeoutMs) override { return m_Bus.handleEvents(timeoutMs); }
    void interruptEvents() override { m_Bus.interruptEvents(); }
    std::atomic<bool> failing{false};

private:
    UsbBus &m_Bus;
};

} // namespace

class TestCp210x : public QObject
{
    Q_OBJECT

private slots:
    void enumerationOrder_data();
    void enumerationOrder();
    void numbersShiftWhenABoardGoes();
    void productStrings_data();
    void productStrings();
    void openAndClose();
    void permissionErrorOncePerPlugIn();
    void heldByAnotherProgram();
    void ttyHeldByAnotherProgram_data();
    void ttyHeldByAnotherProgram();
    void openFailureReasons_data();
    void openFailureReasons();
    void unreadableBusListsNothing();
    void readsFromTheHostBuffer_data();
    void readsFromTheHostBuffer();
    void heldUpReaderLosesNothing();
    void fullHostBufferIsReported();
    void flushEmptiesChipAndHostBuffer();
    void lineSettings();
    void wrongParityGarbles();
    void controlWaitsForCompletionsTaken();
    void bootLines_data();
    void bootLines();
    void unplugDuringTransfer_data();
    void unplugDuringTransfer();
    void parts_data();
    void parts();
    void noBulkPairIsRefused();
    void requestsOnTheWire_data();
    void requestsOnTheWire();
    void controlTimeoutKeepsTheBoard();
    void receptionErrors_data();
    void receptionErrors();
    void resubmitsRefused();
    void stalledEndpointIsCleared();
    void stringsWithoutOpening();
    void firmwareUpdate_data();
    void firmwareUpdate();
    void updateWriteMeetsTheUnplug();
};

void TestCp210x::enumerationOrder_data()
{
    QTest::addColumn<QVector<quint8>>("buses");
    QTest::addColumn<QVector<Port>>("ports");
    QTest::addColumn<QString>("extraIds");
    QTest::addColumn<QStringList>("expected");

    // Boards B0, B1, ... in the order they were added.
    QTest::newRow("bus, then port path")
        << QVector<quint8>{1, 2, 1, 1} << QVector<Port>{{3}, {1}, {1, 2}, {1}} << QString()
        << QStringList{"B3", "B2", "B0", "B1"};
    QTest::newRow("deeper hub after its parent port")
        << QVector<quint8>{1, 1, 1} << QVector<Port>{{2, 1, 4}, {2}, {2, 1}} << QString()
        << QStringList{"B1", "B2", "B0"};
}

void TestCp210x::enumerationOrder()
{
    QFETCH(QVector<quint8>, buses);
    QFETCH(QVector<Port>, ports);
    QFETCH(QString, extraIds);
    QFETCH(QStringList, expected);

    UsbSimFixture fixture(VirtualBridge::TimeMode::Instant, extraIds);
    for (int i = 0; i < buses.size(); ++i) {
        const VirtualBoard board = fixture.addBoard(QStringLiteral("B%1").arg(i));
        fixture.bus().placeBoard(board.id(), buses.at(i), ports.at(i));
    }
    QStringList serials;
    for (const QString &entry : fixture.listing())
        serials.append(entry.section('|', 1));
    QCOMPARE(serials, expected);
}

void TestCp210x::numbersShiftWhenABoardGoes()
{
    UsbSimFixture fixture;
    fixture.addBoard("A");
    VirtualBoard middle = fixture.addBoard("B");
    fixture.addBoard("C");
    const VirtualBoard foreign = fixture.addBoard("F");
    fixture.bus().setIds(foreign.id(), 0x0403, 0x6001);
    QCOMPARE(fixture.listing(), (QStringList{"Zelvan Mini|A", "Zelvan Mini|B", "Zelvan Mini|C"}));

    middle.unplug();
    QCOMPARE(fixture.listing(), (QStringList{"Zelvan Mini|A", "Zelvan Mini|C"}));
    char text[Bridge::ProductStringSize];
    QCOMPARE(fixture.library().getProductString(2, text, Bridge::ProductSerialNumber),
             Bridge::DeviceNotFound);

    middle.plug();
    QCOMPARE(fixture.listing(), (QStringList{"Zelvan Mini|A", "Zelvan Mini|B", "Zelvan Mini|C"}));

    // A board with IDs of its own is listed once they are named.
    UsbSimFixture own(VirtualBridge::TimeMode::Instant, " 0403:6001 , nonsense");
    const VirtualBoard board = own.addBoard("F");
    own.bus().setIds(board.id(), 0x0403, 0x6001);
    QCOMPARE(own.listing(), QStringList{"Zelvan Mini|F"});

    // An empty bus is an error, as callers expect of the library.
    UsbSimFixture empty;
    quint32 count = 99;
    QCOMPARE(empty.library().getNumDevices(&count), Bridge::DeviceNotFound);
    QCOMPARE(count, 0u);
}

void TestCp210x::productStrings_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("serialString");
    QTest::addColumn<bool>("accessDenied");
    QTest::addColumn<quint32>("option");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("description") << "Zelvan Mini" << true << false << Bridge::ProductDescription
                                 << QByteArray("Zelvan Mini");
    QTest::newRow("serial number") << "Zelvan Mini" << true << false << Bridge::ProductSerialNumber
                                   << QByteArray("ZV42");
    QTest::newRow("no serial string: empty")
        << "Zelvan Mini" << false << false << Bridge::ProductSerialNumber << QByteArray("");
    QTest::newRow("no permission: serial from sysfs")
        << "Zelvan Mini" << true << true << Bridge::ProductSerialNumber << QByteArray("ZV42");
    QTest::newRow("no permission: description from sysfs")
        << "Bench board" << true << true << Bridge::ProductDescription << QByteArray("Bench board");
    QTest::newRow("long description cut to 255")
        << QString(300, 'x') << true << false << Bridge::ProductDescription << QByteArray(255, 'x');
    QTest::newRow("non-ASCII shown as ?") << QString::fromUtf8("Zelvan M\xc3\xbcnchen") << true << false
                                          << Bridge::ProductDescription << QByteArray("Zelvan M?nchen");
    QTest::newRow("vendor ID") << "Zelvan Mini" << true << false << Bridge::ProductVid << QByteArray("10C4");
    QTest::newRow("product ID") << "Zelvan Mini" << true << false << Bridge::ProductPid << QByteArray("EA60");
    QTest::newRow("link name") << "Zelvan Mini" << true << false << Bridge::ProductLinkName
                               << QByteArray("usb:1-1");
}

void TestCp210x::productStrings()
{
    QFETCH(QString, description);
    QFETCH(bool, serialString);
    QFETCH(bool, accessDenied);
    QFETCH(quint32, option);
    QFETCH(QByteArray, expected);

    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV42", description);
    fixture.bus().setSerialStringPresent(board.id(), serialString);
    fixture.bus().setAccessDenied(board.id(), accessDenied);
    quint32 count = 0;
    QCOMPARE(fixture.library().getNumDevices(&count), Bridge::Success);
    char text[Bridge::ProductStringSize];
    std::memset(text, 'U', sizeof text);
    QCOMPARE(fixture.library().getProductString(0, text, option), Bridge::Success);
    QCOMPARE(QByteArray(text), expected);

    QCOMPARE(fixture.library().getProductString(0, text, 7), Bridge::InvalidParameter);
    QCOMPARE(fixture.library().getProductString(0, nullptr, option), Bridge::InvalidParameter);
    QCOMPARE(fixture.library().getProductString(1, text, option), Bridge::DeviceNotFound);
}

void TestCp210x::openAndClose()
{
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    QVERIFY(fixture.bus().port(board.id()).kernelDriverBound);

    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    SimulatedUsbPort port = fixture.bus().port(board.id());
    QVERIFY(!port.kernelDriverBound);
    QVERIFY(port.claimedBy != 0);
    QVERIFY(port.uartEnabled);
    QCOMPARE(uartSwitches(port), QString("1"));

    // One handle per device at a time.
    Bridge::Handle second = Bridge::NoHandle;
    QCOMPARE(fixture.library().open(0, &second), Bridge::DeviceNotFound);

    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    port = fixture.bus().port(board.id());
    QVERIFY(port.kernelDriverBound);
    QCOMPARE(port.claimedBy, quint64(0));
    QVERIFY(!port.uartEnabled);
    QCOMPARE(uartSwitches(port), QString("10"));
    QCOMPARE(fixture.library().close(handle), Bridge::InvalidHandle);
    quint32 count = 0;
    quint32 status = 0;
    QCOMPARE(fixture.library().checkRxQueue(handle, &count, &status), Bridge::InvalidHandle);

    // Opened again after the close; a bad number or out-pointer opens nothing.
    const Bridge::Handle again = fixture.open(0);
    QVERIFY(again != Bridge::NoHandle && again != handle);
    QCOMPARE(fixture.library().open(0, nullptr), Bridge::InvalidParameter);
    QCOMPARE(fixture.library().open(5, &second), Bridge::DeviceNotFound);
    QCOMPARE(fixture.library().close(again), Bridge::Success);
}

void TestCp210x::permissionErrorOncePerPlugIn()
{
    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV7");
    fixture.bus().setAccessDenied(board.id(), true);
    // Judged without opening the device, which would take it from a program that uses it.
    quint32 listed = 0;
    QCOMPARE(fixture.library().getNumDevices(&listed), Bridge::Success);
    QCOMPARE(fixture.diagnostics().openAccess(0), BridgeDiagnostics::Access::Denied);
    QCOMPARE(fixture.bus().port(board.id()).opens, 0);
    LogRecorder log;
    Bridge::Handle handle = Bridge::NoHandle;
    for (int attempt = 0; attempt < 3; ++attempt) {
        QCOMPARE(fixture.open(0), Bridge::NoHandle);
        QCOMPARE(fixture.library().open(0, &handle), Bridge::DeviceNotFound);
    }
    QCOMPARE(log.count("60-zelvan-loader.rules"), 1);
    QCOMPARE(log.count("10c4:ea60"), 1);
    QCOMPARE(log.count("\"ZV7\""), 1);
    QVERIFY(fixture.bus().port(board.id()).kernelDriverBound);

    // A new plug-in is worth a new line; once allowed the board opens.
    board.unplug();
    board.plug();
    QCOMPARE(fixture.open(0), Bridge::NoHandle);
    QCOMPARE(log.count("60-zelvan-loader.rules"), 2);
    fixture.bus().setAccessDenied(board.id(), false);
    QVERIFY(fixture.open(0) != Bridge::NoHandle);
}

// Once the bus cannot be read, the numbers of the last listing name no device: none is reported or opened.
void TestCp210x::unreadableBusListsNothing()
{
    auto boards = std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::Instant);
    boards->addBoard(QStringLiteral("ZV1"), QStringLiteral("Zelvan Mini"));
    SimulatedUsbBus simulatedBus(boards);
    auto bus = std::make_unique<FailingBus>(simulatedBus);
    FailingBus &failingBus = *bus;
    QStringList errors;
    Cp210xBridge bridge(std::move(bus), bridgeUsbIds(QString(), &errors));
    quint32 count = 0;
    char serial[Bridge::ProductStringSize];
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(bridge.getProductString(0, serial, Bridge::ProductSerialNumber), Bridge::Success);

    failingBus.failing = true;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::DeviceIoFailed);
    QCOMPARE(count, 0u);
    QCOMPARE(bridge.getProductString(0, serial, Bridge::ProductSerialNumber), Bridge::DeviceNotFound);
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::DeviceNotFound);
}

void TestCp210x::openFailureReasons_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<Bridge::OpenFailure>("reason");
    QTest::newRow("no permission") << QStringLiteral("denied") << Bridge::OpenFailure::Permission;
    QTest::newRow("held by another program") << QStringLiteral("claimed") << Bridge::OpenFailure::Busy;
    QTest::newRow("opened by this program") << QStringLiteral("opened") << Bridge::OpenFailure::Busy;
}

// The worker keeps why an open failed, as a value its callers tell the user about: a board without the
// udev rule is no busy board.
void TestCp210x::openFailureReasons()
{
    QFETCH(QString, obstacle);
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    std::unique_ptr<UsbDeviceHandle> other;
    Bridge::Handle ours = Bridge::NoHandle;
    if (obstacle == QLatin1String("denied")) {
        fixture.bus().setAccessDenied(board.id(), true);
    } else if (obstacle == QLatin1String("claimed")) {
        other = claimFirstDevice(fixture.bus());
        QVERIFY(other);
    } else {
        ours = fixture.open(0);
        QVERIFY(ours != Bridge::NoHandle);
    }

    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
    QCOMPARE(worker.openDeviceBySerial(QStringLiteral("ZV1")), qint16(-1));
    QTEST(worker.lastOpenFailure(), "reason");
    // A serial number no board carries is gone.
    QCOMPARE(worker.openDeviceBySerial(QStringLiteral("ZV9")), qint16(-1));
    QCOMPARE(worker.lastOpenFailure(), Bridge::OpenFailure::Gone);
    if (ours != Bridge::NoHandle)
        QCOMPARE(fixture.library().close(ours), Bridge::Success);
}

void TestCp210x::heldByAnotherProgram()
{
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    // Another program has the interface, with the kernel's driver detached.
    std::unique_ptr<UsbDeviceHandle> other = claimFirstDevice(fixture.bus());
    QVERIFY(other);

    LogRecorder log;
    QCOMPARE(fixture.open(0), Bridge::NoHandle);
    QCOMPARE(log.count("Cp210xBridge::open: USB device 1-1: LIBUSB_ERROR_BUSY"), 1);
    QCOMPARE(fixture.diagnostics().openRefusal(0), BridgeDiagnostics::Refusal::Busy);
    QCOMPARE(fixture.diagnostics().openAccess(0), BridgeDiagnostics::Access::Granted);
    // Its hold is left as it was: interface claimed, driver not given back behind its back, UART untouched.
    SimulatedUsbPort port = fixture.bus().port(board.id());
    QVERIFY(port.claimedBy != 0);
    QVERIFY(!port.kernelDriverBound);
    QCOMPARE(uartSwitches(port), QString());

    // Once it has let go, the board opens; closing gives back only what the open took, so the driver the
    // other program detached stays detached.
    QCOMPARE(other->releaseInterface(UartInterface), 0);
    other.reset();
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    port = fixture.bus().port(board.id());
    QVERIFY(!port.kernelDriverBound);
    QCOMPARE(port.claimedBy, quint64(0));
}

void TestCp210x::ttyHeldByAnotherProgram_data()
{
    QTest::addColumn<Hold>("hold");
    QTest::addColumn<bool>("inThisProcess");
    QTest::newRow("flock, by another handle of this process") << Hold::Flock << true;
    QTest::newRow("fcntl lock of another process") << Hold::Fcntl << false;
    QTest::newRow("open in another process, without a lock") << Hold::OpenOnly << false;
}

// A terminal holding the board's /dev/ttyUSBn keeps it: the kernel's driver stays bound (a detach would
// hang the terminal up), nothing is opened, and the line names the port, once while it stays held.
void TestCp210x::ttyHeldByAnotherProgram()
{
    QFETCH(Hold, hold);
    QFETCH(bool, inThisProcess);
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    TestPty tty;
    QVERIFY(tty.isOpen());
    fixture.bus().setTtyNode(board.id(), tty.path());
    int ownFd = -1;
    std::unique_ptr<HoldingChild> child;
    if (inThisProcess) {
        ownFd = ::open(QFile::encodeName(tty.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(ownFd >= 0);
        QCOMPARE(::flock(ownFd, LOCK_EX | LOCK_NB), 0);
    } else {
        child = std::make_unique<HoldingChild>(tty.path(), hold);
        QVERIFY(child->pid() > 0);
    }

    LogRecorder log;
    const QString busy =
        QStringLiteral("Cp210xBridge::open: USB device 1-1: %1 is busy: another program holds it (")
            .arg(tty.path());
    for (int attempt = 0; attempt < 3; ++attempt)
        QCOMPARE(fixture.open(0), Bridge::NoHandle);
    QCOMPARE(fixture.library().lastOpenFailure(), Bridge::OpenFailure::Busy);
    QCOMPARE(log.count(busy), 1);
    QCOMPARE(fixture.diagnostics().openRefusal(0), BridgeDiagnostics::Refusal::Busy);
    SimulatedUsbPort port = fixture.bus().port(board.id());
    QVERIFY(port.kernelDriverBound);
    QCOMPARE(port.opens, 0);
    QCOMPARE(port.claimedBy, quint64(0));
    QCOMPARE(uartSwitches(port), QString());

    // The worker hands the reason on as a value.
    {
        KZ_SI_USBXpressDev worker(fixture.library());
        QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
        QCOMPARE(worker.openDeviceBySerial(QStringLiteral("ZV1")), qint16(-1));
        QCOMPARE(worker.lastOpenFailure(), Bridge::OpenFailure::Busy);
    }
    QCOMPARE(fixture.bus().port(board.id()).opens, 0);

    // Once the other program has let go, the board opens and the driver is detached for the time.
    if (ownFd >= 0)
        ::close(ownFd);
    child.reset();
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QVERIFY(!fixture.bus().port(board.id()).kernelDriverBound);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QVERIFY(fixture.bus().port(board.id()).kernelDriverBound);
    QCOMPARE(log.count(busy), 1);
}

void TestCp210x::readsFromTheHostBuffer_data()
{
    QTest::addColumn<QVector<quint32>>("reads");

    // A CP2102N holds 512 bytes for the host.
    QTest::newRow("one byte at a time, then the rest") << QVector<quint32>{1, 1, 1, 509};
    QTest::newRow("less than a packet") << QVector<quint32>{10, 54, 63, 65, 320};
    QTest::newRow("exact packets") << QVector<quint32>{64, 128, 320};
    QTest::newRow("more than waiting") << QVector<quint32>{4096};
    QTest::newRow("all, then asks for more") << QVector<quint32>{512, 128};
}

void TestCp210x::readsFromTheHostBuffer()
{
    QFETCH(QVector<quint32>, reads);

    UsbSimFixture fixture(VirtualBridge::TimeMode::RealTime);
    fixture.boards().freezeClock();
    VirtualBoard board = fixture.addBoard("ZV1");
    board.setFlood(true);
    board.setTranscriptEnabled(true);
    // Far more than the chip's buffer holds, before anyone opened it; the clock then stands, so nothing
    // more arrives.
    fixture.boards().advanceClock(500 * NsPerMs);
    const QByteArray sent = board.transcript();
    QCOMPARE(sent.size(), 512);
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    // The back end's transfers take it into the host buffer without anyone asking.
    QTRY_COMPARE_WITH_TIMEOUT(queued(fixture.library(), handle), quint32(sent.size()), 10000);

    QByteArray received;
    for (quint32 wanted : reads) {
        const int before = received.size();
        QCOMPARE(readSome(fixture.library(), handle, wanted, &received), Bridge::Success);
        QCOMPARE(received.size() - before, qMin(int(wanted), sent.size() - before));
        QCOMPARE(queued(fixture.library(), handle), quint32(sent.size() - received.size()));
    }
    QCOMPARE(received, sent);

    // Nothing left: a read that finds nothing is a success with no bytes.
    QByteArray none;
    QCOMPARE(readSome(fixture.library(), handle, 1, &none), Bridge::Success);
    QVERIFY(none.isEmpty());
    quint32 count = 0;
    char buffer[8];
    QCOMPARE(fixture.library().read(handle, buffer, 0, &count, nullptr), Bridge::InvalidRequestLength);
    QCOMPARE(fixture.library().read(handle, buffer, 8, nullptr, nullptr), Bridge::InvalidParameter);
    QCOMPARE(fixture.library().read(handle, buffer, 8, &count, buffer), Bridge::FunctionNotSupported);
}

// Nobody reads for two seconds of a 115200 baud stream, far longer than the chip's buffer lasts: the
// reception goes on, and every byte is there afterwards.
void TestCp210x::heldUpReaderLosesNothing()
{
    UsbSimFixture fixture(VirtualBridge::TimeMode::RealTime);
    VirtualBoard board = fixture.addBoard("ZV1");
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QCOMPARE(fixture.library().setBaudRate(handle, 115200), Bridge::Success);
    QCOMPARE(fixture.library().setLineControl(handle, 0x0800), Bridge::Success);
    QCOMPARE(fixture.library().flushBuffers(handle, 1, 1), Bridge::Success);
    board.setTranscriptEnabled(true);
    board.setFlood(true);
    QTest::qSleep(2000);
    board.setFlood(false);
    QByteArray received;
    bool settled = false;
    const QByteArray sent = settledTranscript(board, &settled);
    QVERIFY(settled);
    QVERIFY(readUntil(fixture.library(), handle, &received, [&] { return received.size() >= sent.size(); }));
    // The transcript starts a little after the flush; what the chip took meanwhile comes first.
    QVERIFY(sent.size() > 20000);
    QCOMPARE(board.droppedBytes(), quint64(0));
    QVERIFY(received.size() - sent.size() < 512);
    QCOMPARE(received.right(sent.size()), sent);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
}

// More than the host buffer holds, with nobody reading: what did not fit is told in one error line with
// its count, and the bytes that were kept come out in order.
void TestCp210x::fullHostBufferIsReported()
{
    UsbSimFixture fixture(VirtualBridge::TimeMode::RealTime);
    fixture.boards().freezeClock();
    VirtualBoard board = fixture.addBoard("ZV1");
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    board.setTranscriptEnabled(true);
    board.setFlood(true);
    // In steps the chip's buffer takes whole (40 ms is about 460 bytes), each moved to the host first.
    while (board.transcript().size() < 65536 + 3000) {
        fixture.boards().advanceClock(40 * NsPerMs);
        QVERIFY(QTest::qWaitFor([&] { return chipHolds(fixture, board) == 0; }, 10000));
    }
    const QByteArray sent = board.transcript();
    QCOMPARE(board.droppedBytes(), quint64(0));
    LogRecorder log;
    QByteArray received;
    QCOMPARE(readSome(fixture.library(), handle, 65536, &received), Bridge::Success);
    const int dropped = sent.size() - 65536;
    QCOMPARE(
        log.count(QStringLiteral("the host buffer of 65536 bytes was full; %1 received bytes were dropped")
                      .arg(dropped)),
        1);
    QCOMPARE(received, sent.left(65536));
    QCOMPARE(readSome(fixture.library(), handle, 65536, &received), Bridge::Success);
    QCOMPARE(log.count("were dropped"), 1);
}

void TestCp210x::flushEmptiesChipAndHostBuffer()
{
    UsbSimFixture fixture(VirtualBridge::TimeMode::RealTime);
    fixture.boards().freezeClock();
    VirtualBoard board = fixture.addBoard("ZV1");
    board.setFlood(true);
    fixture.boards().advanceClock(500 * NsPerMs);
    const Bridge::Handle handle = fixture.open(0);
    QTRY_COMPARE_WITH_TIMEOUT(queued(fixture.library(), handle), 512u, 10000);
    QByteArray received;
    QCOMPARE(readSome(fixture.library(), handle, 1, &received), Bridge::Success);
    QCOMPARE(queued(fixture.library(), handle), 511u);

    fixture.bus().clearControlRequests(board.id());
    QCOMPARE(fixture.library().flushBuffers(handle, Bridge::Flush, Bridge::Flush), Bridge::Success);
    QCOMPARE(queued(fixture.library(), handle), 0u);
    const SimulatedUsbPort port = fixture.bus().port(board.id());
    QVERIFY(!port.requests.isEmpty());
    QCOMPARE(port.requests.first().request, Purge);
    QCOMPARE(port.requests.first().value, quint16(0x000F));
}

void TestCp210x::lineSettings()
{
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    const Bridge::Handle handle = fixture.open(0);
    QCOMPARE(fixture.library().setBaudRate(handle, 57600), Bridge::Success);
    QCOMPARE(fixture.library().setLineControl(handle, Bridge::LineControl8E1), Bridge::Success);
    QCOMPARE(board.hostFormat().baudRate, 57600u);
    QCOMPARE(board.hostFormat().lineControl, Bridge::LineControl8E1);

    // Refused words and rates leave the settings as they were.
    QCOMPARE(fixture.library().setLineControl(handle, 0x0F00), Bridge::InvalidParameter);
    QCOMPARE(fixture.library().setBaudRate(handle, 100), Bridge::InvalidBaudRate);
    QCOMPARE(fixture.library().writeLatch(handle, 0x10, 0), Bridge::InvalidParameter);
    QCOMPARE(board.hostFormat().lineControl, Bridge::LineControl8E1);
    QCOMPARE(board.hostFormat().baudRate, 57600u);
    // The last word the chip got is the word as it stands.
    QCOMPARE(bootLineRequests(fixture.bus().port(board.id())).last(), QString("line 0f00"));
}

void TestCp210x::wrongParityGarbles()
{
    for (const quint16 lineControl : {Bridge::LineControl8N1, Bridge::LineControl8E1}) {
        UsbSimFixture fixture;
        fixture.addBoard("ZV1");
        const Bridge::Handle handle = fixture.open(0);
        QCOMPARE(fixture.library().setBaudRate(handle, Bridge::BoardBaudRate), Bridge::Success);
        QCOMPARE(fixture.library().setLineControl(handle, lineControl), Bridge::Success);
        // Restart the board so its banner comes again, now through the chosen setting.
        QCOMPARE(fixture.library().flushBuffers(handle, Bridge::Flush, Bridge::Flush), Bridge::Success);
        QCOMPARE(fixture.library().writeLatch(handle, Bridge::LatchReset, 0), Bridge::Success);
        QCOMPARE(fixture.library().writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset),
                 Bridge::Success);
        QByteArray received;
        QVERIFY(readUntil(fixture.library(), handle, &received, [&] { return received.size() >= 40; }));
        QCOMPARE(received.contains("Zelvan"), lineControl == Bridge::LineControl8N1);
    }
}

// A host delivers completions in the order it reaped them: a control request issued while the event thread
// hands over a bulk IN completion returns only after that completion, so a purge is never overtaken by
// bytes the chip had sent before it.
void TestCp210x::controlWaitsForCompletionsTaken()
{
    UsbSimFixture fixture;
    fixture.addBoard("ZV1");
    const std::unique_ptr<UsbDeviceHandle> handle = claimFirstDevice(fixture.bus());
    QVERIFY(handle);
    QCOMPARE(handle->controlTransfer(ToInterface, IfcEnable, 1, UartInterface, nullptr, 0, 1000), 0);

    std::atomic<bool> inCompletion{false};
    std::atomic<bool> completionDone{false};
    const std::unique_ptr<UsbTransfer> transfer =
        handle->bulkInTransfer(0x82, 64, [&](int, const unsigned char *, int) {
            inCompletion = true;
            QThread::msleep(300);
            completionDone = true;
        });
    QCOMPARE(transfer->submit(), 0);
    std::atomic<bool> stop{false};
    std::thread events([&] {
        while (!stop)
            fixture.bus().handleEvents(10);
    });
    QVERIFY(QTest::qWaitFor([&] { return inCompletion.load(); }, 10000));
    QCOMPARE(handle->controlTransfer(ToInterface, Purge, 0x000F, UartInterface, nullptr, 0, 1000), 0);
    const bool doneBeforePurgeReturned = completionDone;
    stop = true;
    fixture.bus().interruptEvents();
    events.join();
    QVERIFY(doneBeforePurgeReturned);
}

void TestCp210x::bootLines_data()
{
    QTest::addColumn<int>("sequence");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("chipState");

    QTest::newRow("into the bootloader")
        << 0 << QStringList{"latch 1=0", "line 0820", "latch 2=0", "latch 1=1"}
        << int(VirtualStm32::RunState::SystemBootloader);
    QTest::newRow("into the firmware") << 1 << QStringList{"latch 1=0", "line 0800", "latch 2=2", "latch 1=1"}
                                       << int(VirtualStm32::RunState::Firmware);
    QTest::newRow("reset") << 2 << QStringList{"latch 1=0", "latch 2=2", "latch 1=1"}
                           << int(VirtualStm32::RunState::Firmware);
}

void TestCp210x::bootLines()
{
    QFETCH(int, sequence);
    QFETCH(QStringList, expected);
    QFETCH(int, chipState);

    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
    QCOMPARE(worker.openDevice(0), qint16(1));
    fixture.bus().clearControlRequests(board.id());
    if (sequence == 0)
        worker.SetBootModeZelvan(true);
    else if (sequence == 1)
        worker.SetBootModeZelvan(false);
    else
        worker.ResetZelvan();
    QCOMPARE(bootLineRequests(fixture.bus().port(board.id())), expected);
    QCOMPARE(int(board.chipState()), chipState);
    QCOMPARE(worker.closeDev(), qint16(1));
}

void TestCp210x::unplugDuringTransfer_data()
{
    // A CP2102N's endpoints.
    QTest::addColumn<quint8>("endpoint");
    QTest::newRow("during reception") << quint8(0x82);
    QTest::newRow("during a write") << quint8(0x02);
}

void TestCp210x::unplugDuringTransfer()
{
    QFETCH(quint8, endpoint);

    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    fixture.bus().unplugDuringTransfer(board.id(), endpoint);
    char bytes[100] = {};
    quint32 count = 0;
    quint32 status = 0;
    if (endpoint == 0x82) {
        // The reception's next poll of the chip meets the unplug, and the back end's event thread
        // hears of it a moment later: until then a read still answers from the host buffer.
        QTRY_VERIFY_WITH_TIMEOUT(fixture.library().read(handle, bytes, sizeof bytes, &count, nullptr) ==
                                     Bridge::DeviceIoFailed,
                                 10000);
        QCOMPARE(count, 0u);
    } else {
        QCOMPARE(fixture.library().write(handle, bytes, sizeof bytes, &count, nullptr),
                 Bridge::DeviceIoFailed);
        QCOMPARE(count, 50u);
    }
    QVERIFY(!board.isPlugged());

    // Every call of the handle fails the same way until it is closed, also after a replug.
    board.plug();
    QCOMPARE(fixture.library().checkRxQueue(handle, &count, &status), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().read(handle, bytes, 1, &count, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().write(handle, bytes, 1, &count, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().flushBuffers(handle, 1, 1), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().setBaudRate(handle, Bridge::BoardBaudRate), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().setLineControl(handle, Bridge::LineControl8N1), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().writeLatch(handle, Bridge::LatchReset, 0), Bridge::DeviceIoFailed);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QCOMPARE(fixture.bus().pendingTransfers(), 0);

    // The replugged board is a new device: its driver bound again, and it opens afresh.
    QVERIFY(fixture.bus().port(board.id()).kernelDriverBound);
    const Bridge::Handle again = fixture.open(0);
    QVERIFY(again != Bridge::NoHandle);
    QCOMPARE(fixture.library().checkRxQueue(again, &count, &status), Bridge::Success);
}

void TestCp210x::parts_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("openLine");
    QTest::addColumn<bool>("drivesLines");

    QTest::newRow("CP2102N") << "cp2102n"
                             << "USB device 1-1: CP2102N (QFN28), bulk IN 0x82, OUT 0x02, 64-byte packets"
                             << true;
    QTest::newRow("CP2104") << "cp2104"
                            << "USB device 1-1: CP2104, bulk IN 0x81, OUT 0x01, 64-byte packets" << true;
    QTest::newRow("CP2102") << "cp2102"
                            << "USB device 1-1: CP2102, bulk IN 0x81, OUT 0x01, 64-byte packets" << false;
}

// Each part opens on the endpoints its descriptor names, shows what the board says, takes writes, and
// drives the latch only where it has the GPIO for it.
void TestCp210x::parts()
{
    QFETCH(QString, part);
    QFETCH(QString, openLine);
    QFETCH(bool, drivesLines);

    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoardAs("ZV1", part);
    LogRecorder log;
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QCOMPARE(log.count(openLine), 1);
    QCOMPARE(log.count("ERROR"), 0);
    QCOMPARE(fixture.diagnostics().chipName(0), openLine.section(' ', 3, -1).section(',', 0, 0));

    // The banner the board said at power-up, out of the chip's buffer.
    QByteArray received;
    QVERIFY(readUntil(fixture.library(), handle, &received, [&] { return received.contains("started"); }));
    quint32 written = 0;
    QCOMPARE(fixture.library().write(handle, "hello", 5, &written, nullptr), Bridge::Success);
    QCOMPARE(written, 5u);
    QVERIFY(board.receivedByChip().endsWith("hello"));

    fixture.bus().clearControlRequests(board.id());
    const Bridge::Status latch = fixture.library().writeLatch(handle, Bridge::LatchReset, 0);
    if (drivesLines) {
        QCOMPARE(latch, Bridge::Success);
        QCOMPARE(bootLineRequests(fixture.bus().port(board.id())), QStringList{"latch 1=0"});
        QCOMPARE(log.count("cannot drive BOOT0/RESET"), 0);
    } else {
        QCOMPARE(latch, Bridge::FunctionNotSupported);
        QCOMPARE(bootLineRequests(fixture.bus().port(board.id())), QStringList());
        QCOMPARE(log.count("USB device 1-1: a CP2102 cannot drive BOOT0/RESET"), 1);
    }
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QCOMPARE(fixture.bus().pendingTransfers(), 0);
}

// A device with the bridge's IDs whose interface has no bulk pair is refused, and left as it was.
void TestCp210x::noBulkPairIsRefused()
{
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    fixture.bus().setBulkEndpoints(board.id(), false);
    LogRecorder log;
    QCOMPARE(fixture.open(0), Bridge::NoHandle);
    QCOMPARE(
        log.count("Cp210xBridge::open: USB device 1-1: interface 0 has no bulk IN and OUT endpoint pair"), 1);
    const SimulatedUsbPort port = fixture.bus().port(board.id());
    QVERIFY(port.kernelDriverBound);
    QCOMPARE(port.claimedBy, quint64(0));
    QCOMPARE(uartSwitches(port), QString());
}

void TestCp210x::requestsOnTheWire_data()
{
    QTest::addColumn<QByteArray>("flowBefore");
    QTest::addColumn<QByteArray>("flowWritten"); // empty: no SET_FLOW

    const QByteArray limits = QByteArray::fromHex("0008000000020000"); // XON 2048, XOFF 512
    QTest::newRow("flow control off") << QByteArray::fromHex("01000000"
                                                             "40000000") +
                                             limits
                                      << QByteArray();
    // DTR held active and CTS handshake; auto XON/XOFF both ways and RTS flow control: all three go off,
    // DTR stays, RTS is held active, the limits are kept.
    QTest::newRow("CTS, XON/XOFF and RTS flow control left on") << QByteArray::fromHex("09000000"
                                                                                       "83000000") +
                                                                       limits
                                                                << QByteArray::fromHex("01000000"
                                                                                       "40000000") +
                                                                       limits;
    QTest::newRow("only auto XON/XOFF") << QByteArray::fromHex("01000000"
                                                               "41000000") +
                                               limits
                                        << QByteArray::fromHex("01000000"
                                                               "40000000") +
                                               limits;
}

// Every request the back end sends, from the open to the close, pinned to the chip's published values.
void TestCp210x::requestsOnTheWire()
{
    QFETCH(QByteArray, flowBefore);
    QFETCH(QByteArray, flowWritten);

    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    fixture.bus().setFlow(board.id(), flowBefore);
    quint32 count = 0;
    QCOMPARE(fixture.library().getNumDevices(&count), Bridge::Success);
    fixture.bus().clearControlRequests(board.id());
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(fixture.library().open(0, &handle), Bridge::Success);
    QCOMPARE(fixture.library().setBaudRate(handle, 115200), Bridge::Success);
    QCOMPARE(fixture.library().setLineControl(handle, 0x0800), Bridge::Success);
    QCOMPARE(fixture.library().setLineControl(handle, 0x0820), Bridge::Success);
    QCOMPARE(fixture.library().flushBuffers(handle, 1, 1), Bridge::Success);
    QCOMPARE(fixture.library().writeLatch(handle, 0x01, 0x00), Bridge::Success);
    QCOMPARE(fixture.library().writeLatch(handle, 0x02, 0x02), Bridge::Success);
    quint32 status = 0;
    // Neither the queue check nor a read asks the chip anything.
    QCOMPARE(fixture.library().checkRxQueue(handle, &count, &status), Bridge::Success);
    char byte = 0;
    QCOMPARE(fixture.library().read(handle, &byte, 1, &count, nullptr), Bridge::Success);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);

    // "bmRequestType bRequest wValue wIndex wLength data"
    QStringList expected{
        "41 00 0001 0000 0 ",  // IFC_ENABLE on
        "c0 ff 370b 0000 1 ",  // the part number
        "c1 14 0000 0000 16 ", // GET_FLOW
    };
    if (!flowWritten.isEmpty())
        expected.append("41 13 0000 0000 16 " + flowWritten.toHex()); // SET_FLOW
    expected += QStringList{
        "41 1e 0000 0000 4 00c20100", // SET_BAUDRATE 115200
        "41 03 0800 0000 0 ",         // SET_LINE_CTL 8N1
        "41 03 0820 0000 0 ",         // SET_LINE_CTL 8E1
        "41 12 000f 0000 0 ",         // PURGE both queues
        "40 ff 37e1 0001 0 ",         // latch: RESET low
        "40 ff 37e1 0202 0 ",         // latch: BOOT0 high
        "41 00 0000 0000 0 ",         // IFC_ENABLE off
    };
    QStringList sent;
    for (const SimulatedControlRequest &request : fixture.bus().port(board.id()).requests)
        sent.append(QStringLiteral("%1 %2 %3 %4 %5 %6")
                        .arg(request.requestType, 2, 16, QLatin1Char('0'))
                        .arg(request.request, 2, 16, QLatin1Char('0'))
                        .arg(request.value, 4, 16, QLatin1Char('0'))
                        .arg(request.index, 4, 16, QLatin1Char('0'))
                        .arg(request.length)
                        .arg(QString::fromLatin1(request.data.toHex())));
    QCOMPARE(sent, expected);
}

// A control request that gets no answer in time is an error for its caller, not a lost board.
void TestCp210x::controlTimeoutKeepsTheBoard()
{
    UsbSimFixture fixture;
    const VirtualBoard board = fixture.addBoard("ZV1");
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    LogRecorder log;
    fixture.bus().timeOutControlRequests(board.id(), 1);
    QCOMPARE(fixture.library().setLineControl(handle, 0x0820), Bridge::DeviceIoFailed);
    QCOMPARE(log.count("USB device 1-1: SET_LINE_CTL timed out"), 1);
    quint32 count = 0;
    quint32 status = 0;
    QCOMPARE(fixture.library().checkRxQueue(handle, &count, &status), Bridge::Success);
    QCOMPARE(fixture.library().setLineControl(handle, 0x0820), Bridge::Success);
    QCOMPARE(board.hostFormat().lineControl, quint16(0x0820));
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
}

void TestCp210x::receptionErrors_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("lost");

    QTest::newRow("a few failed transfers: resubmitted") << 3 << false;
    QTest::newRow("eight in a row: the board is lost") << 8 << true;
}

// A bulk IN transfer that fails now and then is submitted again; only failures in a row lose the board.
void TestCp210x::receptionErrors()
{
    QFETCH(int, failures);
    QFETCH(bool, lost);

    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    fixture.bus().failBulkIn(board.id(), failures);
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.bus().port(board.id()).bulkInFailures, 0, 10000);
    quint32 count = 0;
    quint32 status = 0;
    if (lost) {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.library().checkRxQueue(handle, &count, &status),
                                  Bridge::DeviceIoFailed, 10000);
    } else {
        // The board's banner still comes in.
        QByteArray received;
        QVERIFY(
            readUntil(fixture.library(), handle, &received, [&] { return received.contains("started"); }));
    }
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QCOMPARE(fixture.bus().pendingTransfers(), 0);
}

// Transfers that cannot be submitted again leave nothing reading the chip: the board is lost, not silent.
void TestCp210x::resubmitsRefused()
{
    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    const Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QTRY_VERIFY_WITH_TIMEOUT(fixture.bus().pendingTransfers() > 0, 10000);
    fixture.bus().refuseSubmits(board.id(), 1000000);
    board.setFlood(true);
    quint32 count = 0;
    quint32 status = 0;
    QTRY_COMPARE_WITH_TIMEOUT(fixture.library().checkRxQueue(handle, &count, &status), Bridge::DeviceIoFailed,
                              10000);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QCOMPARE(fixture.bus().pendingTransfers(), 0);
}

// A STALL halts the bulk IN endpoint until the host clears it, across a close and an open as on the real
// chip. Reception clears it and goes on, stall after stall; the board is not lost.
void TestCp210x::stalledEndpointIsCleared()
{
    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    board.setDebugIntervalMs(5);
    Bridge::Handle handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    const quint8 bulkIn = fixture.bus().port(board.id()).part->bulkIn;
    LogRecorder log;
    QByteArray received;
    const auto clearedAfterStall = [&](int stall) {
        fixture.bus().haltEndpoint(board.id(), bulkIn);
        if (!readUntil(fixture.library(), handle, &received,
                       [&] { return fixture.bus().port(board.id()).haltsCleared >= stall; }))
            return false;
        // What comes now came through the endpoint after the clear.
        received.clear();
        return readUntil(fixture.library(), handle, &received, [&] { return received.contains('\n'); });
    };
    const int stalls = 2 * Cp210xReception::HaltsInARowLimit;
    for (int stall = 1; stall <= stalls; ++stall)
        QVERIFY2(clearedAfterStall(stall), qPrintable(QStringLiteral("stall %1").arg(stall)));
    quint32 count = 0;
    quint32 status = 0;
    QCOMPARE(fixture.library().checkRxQueue(handle, &count, &status), Bridge::Success);
    QCOMPARE(log.count(QStringLiteral("USB device 1-1: bulk IN 0x%1 stalled; its halt is cleared")
                           .arg(bulkIn, 2, 16, QLatin1Char('0'))),
             stalls);

    // A halt the chip keeps from before the open is cleared the same way.
    fixture.bus().haltEndpoint(board.id(), bulkIn);
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QVERIFY(fixture.bus().port(board.id()).haltedEndpoints.contains(bulkIn));
    handle = fixture.open(0);
    QVERIFY(handle != Bridge::NoHandle);
    QVERIFY(readUntil(fixture.library(), handle, &received,
                      [&] { return fixture.bus().port(board.id()).haltsCleared > stalls; }));
    received.clear();
    QVERIFY(readUntil(fixture.library(), handle, &received, [&] { return received.contains('\n'); }));
    QCOMPARE(fixture.library().close(handle), Bridge::Success);
    QCOMPARE(fixture.bus().pendingTransfers(), 0);
}

// The strings come from sysfs: listing the boards opens none of them.
void TestCp210x::stringsWithoutOpening()
{
    UsbSimFixture fixture;
    const VirtualBoard first = fixture.addBoard("ZV1");
    const VirtualBoard second = fixture.addBoard("ZV2", "Bench board");
    QCOMPARE(fixture.listing(), (QStringList{"Zelvan Mini|ZV1", "Bench board|ZV2"}));
    QCOMPARE(fixture.bus().port(first.id()).opens, 0);
    QCOMPARE(fixture.bus().port(second.id()).opens, 0);
}

void TestCp210x::firmwareUpdate_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<int>("result");

    QTest::newRow("CP2102N") << "cp2102n" << 1;
    QTest::newRow("CP2104") << "cp2104" << 1;
    QTest::newRow("CP2102: no GPIO") << "cp2102" << -1;
}

void TestCp210x::firmwareUpdate()
{
    QFETCH(QString, part);
    QFETCH(int, result);

    const QString path = QStringLiteral(":/hex/TessunFix_1_0_37.hex");
    const QByteArray image = convertedImage(path);
    QVERIFY(!image.isEmpty());

    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoardAs("ZV1", part);
    board.eraseFlash();
    const QByteArray flashBefore = board.flash();
    KZ_SI_USBXpressDev worker(fixture.library());
    WorkerConsole console(worker);
    QSignalSpy finished(&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish);
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
    QCOMPARE(worker.openDevice(0), qint16(1));
    fixture.bus().clearControlRequests(board.id());
    LogRecorder log;

    worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(QTest::qWaitFor([&] { return finished.count() >= 1; }, 60000));
    QTest::qWait(200);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(int(finished.first().first().value<qint8>()), result);
    if (result == 1) {
        QCOMPARE(board.flash(), erasedFlashHolding(image));
        QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
        QCOMPARE(board.hostFormat().lineControl, Bridge::LineControl8N1);
        QTRY_VERIFY_WITH_TIMEOUT(console.received.contains("Firmware TessunFix 1.0.37 started"), 10000);
    } else {
        // Refused before anything reached the board: no latch write, no line change, no byte sent.
        QCOMPARE(bootLineRequests(fixture.bus().port(board.id())), QStringList());
        QCOMPARE(board.flash(), flashBefore);
        QCOMPARE(board.receivedByChip(), QByteArray());
        QCOMPARE(log.count("a CP2102 cannot drive BOOT0/RESET"), 1);
        QCOMPARE(log.count("KZ_SI_USBXpressDev::setReset: SI_FUNCTION_NOT_SUPPORTED"), 1);
        QVERIFY(!worker.ResetZelvan());
        QCOMPARE(log.count("a CP2102 cannot drive BOOT0/RESET"), 2);
    }
    QCOMPARE(worker.closeDev(), qint16(1));
    QVERIFY(fixture.bus().port(board.id()).kernelDriverBound);
}

// The board leaves the bus in the middle of a block's bulk OUT transfer: the update ends as for a board
// lost while it waited, with that one line in the console and not a send error before it.
void TestCp210x::updateWriteMeetsTheUnplug()
{
    const QString path = QStringLiteral(":/hex/TessunFix_1_0_37.hex");
    UsbSimFixture fixture;
    VirtualBoard board = fixture.addBoard("ZV1");
    KZ_SI_USBXpressDev worker(fixture.library());
    WorkerConsole console(worker);
    QSignalSpy finished(&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish);
    QSignalSpy outcomes(&worker, &KZ_SI_USBXpressDev::updateFinished);
    QVERIFY(QTest::qWaitFor([&] { return worker.getDeviceList().size() == 1; }, 10000));
    QCOMPARE(worker.openDevice(0), qint16(1));
    // Sync, Get ID, the erase's two frames, then three transfers a block: the tenth is in the third block.
    fixture.bus().unplugDuringTransfer(board.id(), 0x02, 9);

    worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(QTest::qWaitFor([&] { return finished.count() >= 1; }, 60000));
    QTest::qWait(200);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(int(finished.first().first().value<qint8>()), -1);
    QCOMPARE(outcomes.last().first().value<UpdateOutcome>().kind, UpdateOutcome::Kind::BoardLost);
    QVERIFY(!worker.isOpen());
    QVERIFY(!board.isPlugged());
    QTRY_VERIFY_WITH_TIMEOUT(console.messages.contains("disconnect \xb5"
                                                       "C during write firmware"),
                             10000);
    QVERIFY2(!console.messages.contains("Send Error"), console.messages.constData());
}

QTEST_GUILESS_MAIN(TestCp210x)
#include "tst_cp210x.moc"
