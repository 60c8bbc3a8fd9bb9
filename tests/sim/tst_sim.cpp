// The virtual bridge and board: device numbers, handles, argument checks, the STM32's start, the
// firmware's output, line settings, wire time, buffers, scripted statuses, the call record, the board list.
#include "platform/FileName.h"
#include "sim/DemoFirmware.h"
#include "sim/FirmwareProgram.h"
#include "sim/Stm32Flash.h"
#include "sim/TlvFrameEncoder.h"
#include "sim/VirtualBoardList.h"
#include "sim/VirtualBoardSetup.h"
#include "sim/VirtualBridge.h"
#include "sim/VirtualDevice.h"
#include "sim/VirtualProtectionFile.h"

#include <QtTest>

// VirtualBridge answers the bridge calls with Bridge::Status results, and VirtualBoard handles
// drive the virtual chip behind each board; the tests also cover the parsers for board lists,
// board setups, protection files and time mode. Most tests freeze the bridge's clock and move it
// by hand with advanceClock, so what the host finds queued depends only on simulated nanoseconds;
// Instant mode delivers host writes at once. Boards are added, opened through device numbers that
// follow plug order, driven by writeLatch and setLineControl, and read back through checkRxQueue
// and read. Flash and protection files are checked in temporary folders.
Q_DECLARE_METATYPE(VirtualStm32::RunState)

namespace {

// One millisecond in the nanoseconds advanceClock takes: 10 * Ms is 10,000,000 ns.
constexpr qint64 Ms = 1'000'000;

Bridge::Handle openDevice(VirtualBridge &bridge, quint32 number)
{
    Bridge::Handle handle = Bridge::NoHandle;
    const Bridge::Status status = bridge.open(number, &handle);
    // Any status other than Success gives NoHandle, so callers need only check the handle.
    return status == Bridge::Success ? handle : Bridge::NoHandle;
}

QByteArray readAll(VirtualBridge &bridge, Bridge::Handle handle)
{
    quint32 queued = 0;
    quint32 queueStatus = 0;
    // Asks for the queue length first and reads exactly that much; a failed query or an empty
    // queue gives an empty array, so a test compares with QByteArray() to mean silence.
    if (bridge.checkRxQueue(handle, &queued, &queueStatus) != Bridge::Success || queued == 0)
        return QByteArray();
    QByteArray bytes(int(queued), '\0');
    quint32 received = 0;
    bridge.read(handle, bytes.data(), queued, &received, nullptr);
    // Trims the array to the count read reports, in case it delivered fewer bytes than were
    // queued.
    bytes.resize(int(received));
    return bytes;
}

quint32 queued(VirtualBridge &bridge, Bridge::Handle handle)
{
    quint32 count = 0;
    quint32 queueStatus = 0;
    // The status is ignored; if the call fails, count stays 0.
    bridge.checkRxQueue(handle, &count, &queueStatus);
    return count;
}

QString productString(VirtualBridge &bridge, quint32 number, quint32 option)
{
    char text[Bridge::ProductStringSize];
    if (bridge.getProductString(number, text, option) != Bridge::Success)
        return QStringLiteral("<failed>");
    return QString::fromUtf8(text);
}

QByteArray misread(const QByteArray &bytes)
{
    QByteArray result = bytes;
    for (char &c : result)
        c = char(UartFormat::misread(quint8(c)));
    return result;
}

} // namespace

class TestSim : public QObject
{
    Q_OBJECT

private slots:
    void deviceNumbersFollowPluggedBoards();
    void deadHandles_data();
    void deadHandles();
    void handlesAcrossReplug();
    void argumentChecks_data();
    void argumentChecks();
    void resetAndBoot0StartTheChip();
    void firmwareOutput_data();
    void firmwareOutput();
    void mismatchedLineSettingGarbles_data();
    void mismatchedLineSettingGarbles();
    void wireTime_data();
    void wireTime();
    void receiveBuffersKeepTheOldest_data();
    void receiveBuffersKeepTheOldest();
    void injectedStatuses();
    void callsAreRecordedWithTheirTimes();
    void boardList_data();
    void boardList();
    void boardSetup_data();
    void boardSetup();
    void boardSetupApplied();
    void protectionSetup_data();
    void protectionSetup();
    void protectionKeptBesideTheFlash();
    void flashFilesStayInTheFolder();
    void protectionCommandRestartsTheFirmware();
    void floodSetup();
    void timeMode_data();
    void timeMode();
};

void TestSim::deviceNumbersFollowPluggedBoards()
{
    VirtualBridge bridge;
    // Starts at 99 to show that getNumDevices writes 0 even while it reports DeviceNotFound.
    quint32 count = 99;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::DeviceNotFound);
    QCOMPARE(count, 0u);

    bridge.addBoard("A", "Alpha");
    VirtualBoard b = bridge.addBoard("B", "Beta");
    bridge.addBoard("C", "Gamma");
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 3u);
    // Device numbers count from 0 over the plugged boards in the order they were added: A is 0, B
    // is 1, C is 2.
    QCOMPARE(productString(bridge, 1, Bridge::ProductSerialNumber), QString("B"));
    QCOMPARE(productString(bridge, 1, Bridge::ProductDescription), QString("Beta"));
    QCOMPARE(productString(bridge, 1, Bridge::ProductVid), QString("10C4"));

    b.unplug();
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 2u);
    QCOMPARE(productString(bridge, 1, Bridge::ProductSerialNumber), QString("C"));
    // With B unplugged, C moves down to number 1 and number 2 lies past the last board.
    QCOMPARE(productString(bridge, 2, Bridge::ProductSerialNumber), QString("<failed>"));
    char text[Bridge::ProductStringSize];
    QCOMPARE(bridge.getProductString(2, text, Bridge::ProductSerialNumber), Bridge::DeviceNotFound);
    // An unknown option, or a null buffer, is refused with InvalidParameter even for a plugged
    // device.
    QCOMPARE(bridge.getProductString(0, text, 5), Bridge::InvalidParameter);
    QCOMPARE(bridge.getProductString(0, nullptr, Bridge::ProductSerialNumber), Bridge::InvalidParameter);

    // A board that comes back takes its place in the order the boards were added.
    b.plug();
    QCOMPARE(productString(bridge, 1, Bridge::ProductSerialNumber), QString("B"));
    QCOMPARE(productString(bridge, 2, Bridge::ProductSerialNumber), QString("C"));
}

void TestSim::deadHandles_data()
{
    QTest::addColumn<QString>("operation");
    // One row per operation, named after it; the lambda in deadHandles maps each name to one
    // bridge call.
    for (const char *operation : {"read", "write", "queue", "flush", "baud", "line", "latch"})
        QTest::newRow(operation) << operation;
}

void TestSim::deadHandles()
{
    QFETCH(QString, operation);
    VirtualBridge bridge;
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    const Bridge::Handle handle = openDevice(bridge, 0);
    QVERIFY(handle != Bridge::NoHandle);
    // The handle stays open on the bridge's side while its board is gone.
    board.unplug();

    const auto call = [&](Bridge::Handle h) {
        quint8 buffer[4] = {};
        quint32 count = 0;
        quint32 queueStatus = 0;
        if (operation == "read")
            return bridge.read(h, buffer, sizeof buffer, &count, nullptr);
        if (operation == "write")
            return bridge.write(h, buffer, sizeof buffer, &count, nullptr);
        if (operation == "queue")
            return bridge.checkRxQueue(h, &count, &queueStatus);
        if (operation == "flush")
            return bridge.flushBuffers(h, 1, 1);
        if (operation == "baud")
            return bridge.setBaudRate(h, 115200);
        if (operation == "line")
            return bridge.setLineControl(h, Bridge::LineControl8N1);
        return bridge.writeLatch(h, Bridge::LatchReset, 0);
    };
    // Three cases: a handle whose board was unplugged fails with DeviceIoFailed, a value this
    // bridge never gave out is InvalidHandle, and once closed the old handle is InvalidHandle too.
    QCOMPARE(call(handle), Bridge::DeviceIoFailed);
    QCOMPARE(call(handle + 100), Bridge::InvalidHandle);
    QCOMPARE(bridge.close(handle), Bridge::Success);
    QCOMPARE(call(handle), Bridge::InvalidHandle);
}

void TestSim::handlesAcrossReplug()
{
    VirtualBridge bridge;
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    const Bridge::Handle old = openDevice(bridge, 0);
    Bridge::Handle second = Bridge::NoHandle;
    // A board already open cannot be opened a second time: the bridge reports DeviceNotFound.
    QCOMPARE(bridge.open(0, &second), Bridge::DeviceNotFound);

    board.unplug();
    board.plug();
    const Bridge::Handle fresh = openDevice(bridge, 0);
    // Plugging the board in again gives a new handle, different from the one of the earlier
    // plug-in.
    QVERIFY(fresh != Bridge::NoHandle && fresh != old);
    // The old handle belongs to the earlier plug-in and keeps failing even though the board is
    // back.
    QCOMPARE(bridge.setBaudRate(old, 115200), Bridge::DeviceIoFailed);
    // Closing the handle of the earlier plug-in leaves the new connection alone.
    QCOMPARE(bridge.close(old), Bridge::Success);
    QVERIFY(board.isOpenByHost());
    QCOMPARE(bridge.setBaudRate(fresh, 115200), Bridge::Success);
}

void TestSim::argumentChecks_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("second");
    QTest::addColumn<int>("status");

    // "first" is the length, baud rate, line-control word or latch mask; "second" is the
    // overlapped flag for reads or the latch value.
    QTest::newRow("read nothing") << "read" << 0u << 0u << Bridge::InvalidRequestLength;
    // Reads take 1 to 65536 bytes, writes 1 to 4096 (the write row below shows 4096 passes).
    QTest::newRow("read too much") << "read" << 65537u << 0u << Bridge::InvalidRequestLength;
    // Any overlapped pointer is refused with FunctionNotSupported; only plain reads are supported.
    QTest::newRow("read overlapped") << "read" << 16u << 1u << Bridge::FunctionNotSupported;
    QTest::newRow("read") << "read" << 16u << 0u << Bridge::Success;
    QTest::newRow("write nothing") << "write" << 0u << 0u << Bridge::InvalidRequestLength;
    QTest::newRow("write too much") << "write" << 4097u << 0u << Bridge::InvalidRequestLength;
    QTest::newRow("write") << "write" << 4096u << 0u << Bridge::Success;
    // Rates just outside 300 and 921600 are refused.
    QTest::newRow("baud too slow") << "baud" << 299u << 0u << Bridge::InvalidBaudRate;
    QTest::newRow("baud too fast") << "baud" << 921601u << 0u << Bridge::InvalidBaudRate;
    QTest::newRow("baud 9600") << "baud" << 9600u << 0u << Bridge::Success;
    // Line-control word: the high byte is the data bits, bits 4 to 7 the parity, bits 0 to 3 the
    // stop code; 0x0712 is 7 data bits, parity 1 and stop code 2, and 0x0820 (even parity) and
    // 0x0802 (two stop bits) follow the same layout.
    QTest::newRow("line 9 data bits") << "line" << 0x0900u << 0u << Bridge::InvalidParameter;
    QTest::newRow("line parity 5") << "line" << 0x0850u << 0u << Bridge::InvalidParameter;
    QTest::newRow("line stop code 3") << "line" << 0x0803u << 0u << Bridge::InvalidParameter;
    QTest::newRow("line 7O2") << "line" << 0x0712u << 0u << Bridge::Success;
    // The latch has four pins, 0x0F; a mask with bit 4 set is refused.
    QTest::newRow("latch beyond the pins") << "latch" << 0x10u << 0x00u << Bridge::InvalidParameter;
    QTest::newRow("latch") << "latch" << 0x0Fu << 0x0Fu << Bridge::Success;
}

void TestSim::argumentChecks()
{
    QFETCH(QString, operation);
    QFETCH(quint32, first);
    QFETCH(quint32, second);
    QFETCH(int, status);

    VirtualBridge bridge;
    bridge.addBoard("A", "Alpha");
    const Bridge::Handle handle = openDevice(bridge, 0);
    // 70000 bytes cover the largest length asked for, 65537, so no call reaches past the buffer.
    QByteArray buffer(70000, '\0');
    quint32 count = 0;
    int overlapped = 0;
    Bridge::Status result = Bridge::Success;
    if (operation == "read")
        result = bridge.read(handle, buffer.data(), first, &count, second ? &overlapped : nullptr);
    else if (operation == "write")
        result = bridge.write(handle, buffer.constData(), first, &count, nullptr);
    else if (operation == "baud")
        result = bridge.setBaudRate(handle, first);
    else if (operation == "line")
        result = bridge.setLineControl(handle, quint16(first));
    else
        result = bridge.writeLatch(handle, quint8(first), quint8(second));
    QCOMPARE(result, status);
}

void TestSim::resetAndBoot0StartTheChip()
{
    // Instant mode and a frozen clock make the banner complete after 10 ms of simulated time.
    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    bridge.freezeClock();
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    // A new board starts with all four latch pins high and its chip running the firmware.
    QCOMPARE(board.latch(), quint8(0x0F));
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    const Bridge::Handle handle = openDevice(bridge, 0);
    bridge.advanceClock(10 * Ms);
    const QByteArray banner = FirmwareProgram::bannerText(DemoFirmwareIdentification);
    QCOMPARE(readAll(bridge, handle), banner);

    // RESET held low: the chip stops and sends nothing.
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, 0), Bridge::Success);
    QCOMPARE(board.chipState(), VirtualStm32::RunState::HeldInReset);
    bridge.advanceClock(5000 * Ms);
    QCOMPARE(readAll(bridge, handle), QByteArray());

    // Released with BOOT0 high: the system bootloader, which answers the 8E1 sync byte with ACK.
    bridge.writeLatch(handle, Bridge::LatchBoot0, 0);
    bridge.writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset);
    QCOMPARE(board.chipState(), VirtualStm32::RunState::SystemBootloader);
    bridge.setLineControl(handle, Bridge::LineControl8E1);
    quint32 written = 0;
    QCOMPARE(bridge.write(handle, "\x7f", 1, &written, nullptr), Bridge::Success);
    bridge.advanceClock(5000 * Ms);
    // receivedByChip keeps every byte the chip got, here the sync byte alone.
    QCOMPARE(board.receivedByChip(), QByteArray("\x7f"));
    QCOMPARE(readAll(bridge, handle), QByteArray("\x79"));

    // Released with BOOT0 low: the firmware starts again.
    bridge.writeLatch(handle, Bridge::LatchReset, 0);
    bridge.writeLatch(handle, Bridge::LatchBoot0, Bridge::LatchBoot0);
    bridge.writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset);
    // The firmware talks 8N1; left at 8E1 its banner would come back garbled, as
    // mismatchedLineSettingGarbles shows.
    bridge.setLineControl(handle, Bridge::LineControl8N1);
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    bridge.advanceClock(10 * Ms);
    QCOMPARE(readAll(bridge, handle), banner);
}

void TestSim::firmwareOutput_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("identification"); // empty: the board stays silent

    // An erased 2048-byte image (every byte 0xFF) with the content written at offset 0x400.
    const auto image = [](const QByteArray &content) {
        QByteArray bytes(2048, char(0xFF));
        bytes.replace(0x400, content.size(), content);
        return bytes;
    };
    QTest::newRow("demo") << demoFirmwareImage() << QByteArray(DemoFirmwareIdentification);
    // The explicit length 27 keeps the closing NUL: a 10-character marker, 16 characters of text
    // and the NUL.
    QTest::newRow("named image") << image(QByteArray("ZELVAN-FW:TessunFix 1.0.31\0", 27))
                                 << QByteArray("TessunFix 1.0.31");
    // Without a valid marker the firmware still runs and calls itself "unknown".
    QTest::newRow("no marker") << image("just code") << QByteArray("unknown");
    QTest::newRow("no NUL after the text") << image("ZELVAN-FW:Broken") << QByteArray("unknown");
    // The text may hold at most 63 characters: 64 gives "unknown", 63 is kept whole.
    QTest::newRow("text too long") << image("ZELVAN-FW:" + QByteArray(64, 'x') + '\0')
                                   << QByteArray("unknown");
    QTest::newRow("63 characters") << image("ZELVAN-FW:" + QByteArray(63, 'y') + '\0') << QByteArray(63, 'y');
    // Two markers in 29 bytes: the first one's text is the single byte 0x01 and does not count, so
    // the second one's "Second" is used.
    QTest::newRow("first valid marker counts")
        << image(QByteArray("ZELVAN-FW:\x01\0ZELVAN-FW:Second\0", 29)) << QByteArray("Second");
    // An empty image leaves the board's flash erased, so it runs no firmware and sends nothing.
    QTest::newRow("erased flash") << QByteArray() << QByteArray();
}

void TestSim::firmwareOutput()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, identification);

    VirtualBridge bridge;
    bridge.freezeClock();
    bridge.addBoard("A", "Alpha", image);
    const Bridge::Handle handle = openDevice(bridge, 0);
    // After 1.5 s the board has sent its banner and exactly one debug line, debugLine(1, 1000).
    bridge.advanceClock(1500 * Ms);
    const QByteArray expected = identification.isEmpty() ? QByteArray()
                                                         : FirmwareProgram::bannerText(identification) +
                                                               FirmwareProgram::debugLine(1, 1000);
    QCOMPARE(readAll(bridge, handle), expected);
    if (!identification.isEmpty())
        QVERIFY(expected.startsWith("\x1b[34m") && expected.contains("\x1b[0m"));
}

void TestSim::mismatchedLineSettingGarbles_data()
{
    QTest::addColumn<quint32>("baudRate");
    QTest::addColumn<quint32>("lineControl");
    QTest::addColumn<bool>("garbled");
    // 0x0800 is 8N1, which matches the firmware at 115200 baud; a difference in parity, stop bits
    // or baud rate garbles every byte.
    QTest::newRow("115200 8N1") << 115200u << 0x0800u << false;
    QTest::newRow("even parity") << 115200u << 0x0820u << true;
    QTest::newRow("two stop bits") << 115200u << 0x0802u << true;
    QTest::newRow("9600 baud") << 9600u << 0x0800u << true;
}

void TestSim::mismatchedLineSettingGarbles()
{
    QFETCH(quint32, baudRate);
    QFETCH(quint32, lineControl);
    QFETCH(bool, garbled);

    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    bridge.freezeClock();
    bridge.addBoard("A", "Alpha");
    const Bridge::Handle handle = openDevice(bridge, 0);
    QCOMPARE(bridge.setBaudRate(handle, baudRate), Bridge::Success);
    QCOMPARE(bridge.setLineControl(handle, quint16(lineControl)), Bridge::Success);
    bridge.advanceClock(10 * Ms);
    const QByteArray banner = FirmwareProgram::bannerText(DemoFirmwareIdentification);
    const QByteArray received = readAll(bridge, handle);
    QCOMPARE(received, garbled ? misread(banner) : banner);
    // Guards the test itself: if misread left the banner unchanged, the garbled rows would prove
    // nothing.
    QVERIFY(misread(banner) != banner);
}

void TestSim::wireTime_data()
{
    QTest::addColumn<bool>("instant");
    QTest::addColumn<quint32>("lineControl");
    // Bits on the wire per byte: start, 8 data and stop bits make 10 for 8N1, and the parity bit
    // makes 11 for 8E1; 0 in Instant mode makes the wait 0.
    QTest::addColumn<int>("bitsPerByte");
    QTest::newRow("real time 8N1") << false << 0x0800u << 10;
    QTest::newRow("real time 8E1") << false << 0x0820u << 11;
    QTest::newRow("instant") << true << 0x0800u << 0;
}

void TestSim::wireTime()
{
    QFETCH(bool, instant);
    QFETCH(quint32, lineControl);
    QFETCH(int, bitsPerByte);

    VirtualBridge bridge(instant ? VirtualBridge::TimeMode::Instant : VirtualBridge::TimeMode::RealTime);
    bridge.freezeClock();
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    const Bridge::Handle handle = openDevice(bridge, 0);
    bridge.setLineControl(handle, quint16(lineControl));
    bridge.advanceClock(10 * Ms);

    // Host to chip: byte n (from 1) is in after n frame times.
    quint32 written = 0;
    QCOMPARE(bridge.write(handle, QByteArray(100, 'x').constData(), 100, &written, nullptr), Bridge::Success);
    // For 8N1: 50 * 10 * 1e9 / 115200 = 4,340,277 ns after integer division; for 8E1: 50 * 11 *
    // 1e9 / 115200 = 4,774,305 ns.
    const qint64 fiftyBytesNs = 50LL * bitsPerByte * 1'000'000'000LL / 115200;
    if (!instant) {
        // One nanosecond before the 50th byte is due, 49 are in; the last nanosecond brings the
        // 50th.
        bridge.advanceClock(fiftyBytesNs - 1);
        QCOMPARE(board.receivedByChip().size(), 49);
        bridge.advanceClock(1);
    }
    QCOMPARE(board.receivedByChip().size(), instant ? 100 : 50);

    // Chip to host: a flood fills the line at 115200 baud 8N1 in both modes, 11520 bytes a second.
    bridge.setLineControl(handle, Bridge::LineControl8N1);
    // Drains the banner so that only the flood is counted.
    readAll(bridge, handle);
    board.setFlood(true);
    bridge.advanceClock(1000 * Ms);
    // 115200 baud at 10 bits per byte is 11520 bytes in the simulated second.
    QCOMPARE(queued(bridge, handle), instant ? 11520u + 64u : 11520u);
}

void TestSim::receiveBuffersKeepTheOldest_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("capacity");
    // Before any open the bytes collect in the bridge's buffer; once open they collect in the host
    // queue, each with its own size.
    QTest::newRow("no host: the bridge's own buffer") << false << VirtualDevice::DeviceBufferSize;
    QTest::newRow("open: the driver's queue") << true << VirtualDevice::HostQueueSize;
}

void TestSim::receiveBuffersKeepTheOldest()
{
    QFETCH(bool, open);
    QFETCH(int, capacity);

    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    bridge.freezeClock();
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    // One row opens before the flood, the other only after it.
    Bridge::Handle handle = open ? openDevice(bridge, 0) : Bridge::NoHandle;
    board.setFlood(true);
    // Eight seconds of flood produce more bytes than either buffer can hold, as the droppedBytes
    // check below confirms.
    bridge.advanceClock(8000 * Ms);
    if (!open)
        handle = openDevice(bridge, 0);

    const QByteArray received = readAll(bridge, handle);
    QCOMPARE(received.size(), capacity);
    QVERIFY(received.startsWith(FirmwareProgram::bannerText(DemoFirmwareIdentification) +
                                FirmwareProgram::floodLine(0)));
    QVERIFY(board.droppedBytes() > 0);
}

void TestSim::injectedStatuses()
{
    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    bridge.freezeClock();
    bridge.addBoard("A", "Alpha");
    const Bridge::Handle handle = openDevice(bridge, 0);
    bridge.advanceClock(10 * Ms);
    quint32 count = 0;
    quint32 queueStatus = 0;

    // Performed: the queue count is there, the status is the injected one; after one good call, twice.
    bridge.injectStatus(BridgeOperation::CheckRxQueue, 3, 2, VirtualBridge::FaultEffect::Performed, 1);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &queueStatus), Bridge::Success);
    count = 0;
    // count is cleared first to show the Performed call still writes it.
    QCOMPARE(bridge.checkRxQueue(handle, &count, &queueStatus), 3);
    QVERIFY(count > 0);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &queueStatus), 3);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &queueStatus), Bridge::Success);

    // Skipped: a failed read takes nothing from the queue.
    bridge.injectStatus(BridgeOperation::Read, Bridge::ReadError);
    quint8 buffer[16];
    quint32 received = 0;
    QCOMPARE(bridge.read(handle, buffer, sizeof buffer, &received, nullptr), Bridge::ReadError);
    // The read failed without touching the queue, so the count matches the one from the last queue
    // check.
    QCOMPARE(queued(bridge, handle), count);

    // For every call until cleared.
    bridge.injectStatus(BridgeOperation::WriteLatch, Bridge::FunctionNotSupported, -1);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(bridge.writeLatch(handle, 1, 1), Bridge::FunctionNotSupported);
    bridge.clearInjectedStatuses();
    QCOMPARE(bridge.writeLatch(handle, 1, 1), Bridge::Success);
    // callCount counts all six calls, the five with the injected status included.
    QCOMPARE(bridge.callCount(BridgeOperation::WriteLatch), quint64(6));
}

void TestSim::callsAreRecordedWithTheirTimes()
{
    VirtualBridge bridge;
    bridge.freezeClock();
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    // The clock is frozen, so the open is recorded at exactly this time.
    const qint64 startNs = bridge.nowNs();
    const Bridge::Handle handle = openDevice(bridge, 0);
    bridge.advanceClock(5 * Ms);
    bridge.setLineControl(handle, Bridge::LineControl8E1);
    bridge.advanceClock(50 * Ms);
    bridge.writeLatch(handle, Bridge::LatchReset, 0);
    bridge.setBaudRate(handle, 7); // refused, recorded with its status
    readAll(bridge, handle);

    const QVector<BridgeCall> calls = board.calls();
    // Open, set line control, write latch and set baud rate; the queue check and read done by
    // readAll do not appear among the board's calls.
    QCOMPARE(calls.size(), 4);
    QCOMPARE(calls[0].operation, BridgeOperation::Open);
    QCOMPARE(calls[0].atNs, startNs);
    QCOMPARE(calls[1].operation, BridgeOperation::SetLineControl);
    QCOMPARE(calls[1].first, 0x0820u);
    QCOMPARE(calls[1].atNs, startNs + 5 * Ms);
    QCOMPARE(calls[2].operation, BridgeOperation::WriteLatch);
    // first and second hold the mask and value given to writeLatch: LatchReset is recorded as 1.
    QCOMPARE(calls[2].first, 1u);
    QCOMPARE(calls[2].second, 0u);
    QCOMPARE(calls[2].atNs, startNs + 55 * Ms);
    QCOMPARE(calls[3].operation, BridgeOperation::SetBaudRate);
    QCOMPARE(calls[3].status, Bridge::InvalidBaudRate);
}

void TestSim::boardList_data()
{
    QTest::addColumn<QString>("text");
    // Each board is compared as "serial|description".
    QTest::addColumn<QStringList>("boards"); // "serial|description"
    QTest::addColumn<int>("errors");

    QTest::newRow("empty") << "" << QStringList() << 0;
    // A serial number alone gets the default description.
    QTest::newRow("serial only") << "ZV000001" << QStringList{"ZV000001|Zelvan Mini"} << 0;
    // Blanks around serial numbers and descriptions are dropped; blanks inside a description stay.
    QTest::newRow("two with blanks") << " A = Bench , B=Desk board " << QStringList{"A|Bench", "B|Desk board"}
                                     << 0;
    QTest::newRow("empty description kept") << "A=" << QStringList{"A|"} << 0;
    // The bridge knows a board by its serial number: a second board of the same number would hide the first.
    QTest::newRow("repeated serial number refused")
        << "A,B=Desk,A=Bench" << QStringList{"A|Zelvan Mini", "B|Desk"} << 1;
    // The empty entry and the entry with an empty serial number are each refused, two messages; A
    // and B keep the default description.
    QTest::newRow("empty entries refused")
        << "A,,=Nobody,B" << QStringList{"A|Zelvan Mini", "B|Zelvan Mini"} << 2;
    // A serial number of 256 characters is refused.
    QTest::newRow("too long refused") << "A," + QString(256, 'x') << QStringList{"A|Zelvan Mini"} << 1;
    // The limit is in UTF-8 bytes: 127 two-byte characters and one 'x' make 255, which is still
    // accepted.
    QTest::newRow("255 bytes of UTF-8")
        << "A=" + QString(127, QChar(0xE4)) + "x" << QStringList{"A|" + QString(127, QChar(0xE4)) + "x"} << 0;
}

void TestSim::boardList()
{
    QFETCH(QString, text);
    QFETCH(QStringList, boards);
    QFETCH(int, errors);

    QStringList messages;
    QStringList found;
    for (const VirtualBoardSpec &board : parseVirtualBoards(text, &messages))
        found.append(board.serialNumber + "|" + board.description);
    QCOMPARE(found, boards);
    QCOMPARE(messages.size(), errors);
    if (QTest::currentDataTag() == QLatin1String("repeated serial number refused"))
        QCOMPARE(messages.first(), QStringLiteral("entry 3 repeats the serial number \"A\" of entry 1"));
}

void TestSim::boardSetup_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("entries"); // "serial|item|occurrence"
    QTest::addColumn<int>("errors");

    using Item = VirtualBoardSetup::Item;
    // Occurrence 0 stands for an entry without "@n".
    auto entry = [](const char *serial, Item item, int occurrence = 0) {
        return QStringLiteral("%1|%2|%3").arg(QLatin1String(serial)).arg(int(item)).arg(occurrence);
    };
    QTest::newRow("empty") << "  " << QStringList() << 0;
    // "@n" sets the occurrence; the same serial number may carry one item several times, with and
    // without it.
    QTest::newRow("every item")
        << "A:tlv, B:erased,C:busy ,D:no-sync,E:write-nack,E:write-nack@3, F:unprogrammed@12"
        << QStringList{entry("A", Item::Tlv),
                       entry("B", Item::Erased),
                       entry("C", Item::Busy),
                       entry("D", Item::NoSync),
                       entry("E", Item::WriteNack),
                       entry("E", Item::WriteNack, 3),
                       entry("F", Item::Unprogrammed, 12)}
        << 0;
    // "C:flood@2" is the one refusal, since flood takes no occurrence.
    QTest::newRow("flood, alone and with TLV frames; it takes no occurrence")
        << "A:flood,B:tlv,B:flood,C:flood@2"
        << QStringList{entry("A", Item::Flood), entry("B", Item::Tlv), entry("B", Item::Flood)} << 1;
    // The item follows the last colon, so a serial number may itself contain colons.
    QTest::newRow("serial with a colon") << "ZV:1:tlv" << QStringList{entry("ZV:1", Item::Tlv)} << 0;
    const auto part = [&](const char *serial, const char *name) {
        // Part entries carry the part name as a fourth field.
        return entry(serial, Item::Part) + QLatin1Char('|') + QLatin1String(name);
    };
    QTest::newRow("USB parts") << "A:part=cp2102, B:part=cp2104,C:part=cp2102n"
                               << QStringList{part("A", "cp2102"), part("B", "cp2104"), part("C", "cp2102n")}
                               << 0;
    // Four refusals: an unknown part name, an empty one, a part with an occurrence and "part"
    // without "=".
    QTest::newRow("refused parts") << "A:part=cp2101,B:part=,C:part=cp2102@2,D:part" << QStringList() << 4;
    // Eight refusals: no item, no serial number, an unknown item, busy with an occurrence,
    // occurrence 0, a non-numeric occurrence, an empty occurrence and the empty entry; occurrences
    // count from 1.
    QTest::newRow("refused entries, the others kept")
        << "A:tlv,B,:busy,C:sleepy,D:busy@2,E:write-nack@0,F:unprogrammed@x,G:write-nack@,,H:erased"
        << QStringList{entry("A", Item::Tlv), entry("H", Item::Erased)} << 8;
}

void TestSim::boardSetup()
{
    QFETCH(QString, text);
    QFETCH(QStringList, entries);
    QFETCH(int, errors);

    QStringList messages;
    QStringList found;
    for (const VirtualBoardSetup &setup : parseVirtualBoardSetup(text, &messages))
        found.append(
            QStringLiteral("%1|%2|%3").arg(setup.serialNumber).arg(int(setup.item)).arg(setup.occurrence) +
            (setup.part.isEmpty() ? QString() : QLatin1Char('|') + setup.part));
    QCOMPARE(found, entries);
    QCOMPARE(messages.size(), errors);
}

// The boards start with their setup: a busy board is listed but refuses an open, a board named by no
// entry is untouched, and an entry for a board that is not there is reported.
void TestSim::boardSetupApplied()
{
    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    VirtualBoard busy = bridge.addBoard("A", "Zelvan Mini", demoFirmwareImage(), false);
    VirtualBoard erased = bridge.addBoard("B", "Zelvan Mini", demoFirmwareImage(), false);
    QStringList errors;
    // Parsing and applying add to the same list; the parse is clean, and applying reports the
    // entry for C, a board the bridge lacks.
    applyVirtualBoardSetup(bridge, parseVirtualBoardSetup("A:busy,B:erased,C:tlv", &errors), &errors);
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().contains("\"C\""));
    QVERIFY(busy.isPlugged() && erased.isPlugged());
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 2u);
    Bridge::Handle handle = Bridge::NoHandle;
    // The busy board is number 0: it is counted and listed but refuses the open.
    QCOMPARE(bridge.open(0, &handle), Bridge::DeviceNotFound);
    QCOMPARE(bridge.open(1, &handle), Bridge::Success);
    // An erased board's whole flash reads 0xFF.
    QVERIFY(erased.flash() == QByteArray(Stm32Flash::Size, char(0xFF)));
}

void TestSim::protectionSetup_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readProtected");
    QTest::addColumn<quint32>("writeProtectedUnits");
    QTest::addColumn<int>("errors");
    QTest::newRow("read") << "A:read-protected" << true << 0u << 0;
    // write-protected without "@n" sets all 32 unit bits.
    QTest::newRow("every unit") << "A: write-protected " << false << 0xFFFFFFFFu << 0;
    QTest::newRow("first and last unit, and read")
        << "A:write-protected@0,A:write-protected@31,A:read-protected" << true << 0x80000001u << 0;
    // Refused: unit 32 and unit -1 lie outside 0 to 31, "x" is no number and read-protected takes
    // no unit; only unit 4 (0x10) is kept.
    QTest::newRow("refused, the others kept") << "A:write-protected@32,A:write-protected@-1,A:write-"
                                                 "protected@x,A:read-protected@1,A:write-protected@4"
                                              << false << 0x10u << 4;
}

void TestSim::protectionSetup()
{
    QFETCH(QString, text);
    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    VirtualBoard board = bridge.addBoard("A", "Zelvan Mini", demoFirmwareImage(), false);
    QStringList errors;
    applyVirtualBoardSetup(bridge, parseVirtualBoardSetup(text, &errors), &errors);
    QTEST(errors.size(), "errors");
    QTEST(board.protection().readProtected, "readProtected");
    QTEST(board.protection().writeProtectedUnits, "writeProtectedUnits");
    // Protection leaves the flash as it was: the demo image padded with 0xFF to the full size.
    QCOMPARE(board.flash(),
             demoFirmwareImage() + QByteArray(Stm32Flash::Size - demoFirmwareImage().size(), char(0xFF)));
}

// The flash file stays as it was; the protection goes into a file beside it, which a board without
// protection does not keep.
// No serial number leads a board's files out of the folder: not one that Qt would take for a resource
// path (":x"), nor one that names another folder.
void TestSim::flashFilesStayInTheFolder()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Each serial number is either refused with an empty path or kept as "<serial>.bin" directly
    // inside the folder.
    for (const char *serialNumber : {":x", ":/x", "a:b", "..", "../x", ".hidden"}) {
        const QString flashFile = virtualFlashFile(folder.path(), serialNumber);
        if (flashFile.isEmpty())
            continue; // refused: the board's flash is not kept
        QCOMPARE(QFileInfo(flashFile).absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
        QCOMPARE(QFileInfo(flashFile).fileName(), QString::fromLatin1(serialNumber) + ".bin");
    }
    // "../x" would leave the folder and is refused on every system.
    QVERIFY(virtualFlashFile(folder.path(), "../x").isEmpty());
    // Where the system takes no ':' in a file name (Windows), such a board keeps no flash file.
    if (!isPlainFileName(QStringLiteral(":x"))) {
        QVERIFY(virtualFlashFile(folder.path(), ":x").isEmpty());
        return;
    }

    Stm32Protection protection;
    protection.readProtected = true;
    {
        VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
        bridge.addBoard(":x", "Zelvan Mini").setProtection(protection);
        bridge.setFlashFolder(folder.path());
    }
    QCOMPARE(QFileInfo(folder.filePath("./:x.bin")).size(), qint64(Stm32Flash::Size));
    QVERIFY(QFile::exists(folder.filePath("./:x.protection")));
    QStringList errors;
    QCOMPARE(storedVirtualProtection(folder.path(), ":x", &errors), protection);
    // A stored flash exists, so the given default "none" is not used and the full flash comes
    // back.
    QCOMPARE(storedVirtualFlash(folder.path(), ":x", QByteArray("none")).size(), Stm32Flash::Size);
}

void TestSim::protectionKeptBesideTheFlash()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    Stm32Protection protection;
    protection.readProtected = true;
    // 0x80000004 sets units 2 and 31, which the file lists in ascending order after the read line.
    protection.writeProtectedUnits = 0x80000004;
    {
        VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
        bridge.addBoard("A", "Zelvan Mini").setProtection(protection);
        bridge.addBoard("B", "Zelvan Mini");
        bridge.setFlashFolder(folder.path());
    }
    QFile flashFile(folder.filePath("A.bin"));
    QVERIFY(flashFile.open(QIODevice::ReadOnly));
    QCOMPARE(flashFile.size(), qint64(Stm32Flash::Size));
    QFile protectionFile(folder.filePath("A.protection"));
    QVERIFY(protectionFile.open(QIODevice::ReadOnly));
    // One line per setting, in the same "read-protected" and "write-protected@n" form the setup
    // text uses.
    QCOMPARE(protectionFile.readAll(), QByteArray("read-protected\nwrite-protected@2\nwrite-protected@31\n"));
    protectionFile.close(); // Windows removes no file that is open
    QVERIFY(!QFile::exists(folder.filePath("B.protection")));

    QStringList errors;
    QCOMPARE(storedVirtualProtection(folder.path(), "A", &errors), protection);
    // No file means no protection and no message.
    QCOMPARE(storedVirtualProtection(folder.path(), "B", &errors), Stm32Protection());
    QVERIFY(errors.isEmpty());

    // Unprotected, the file goes.
    QVERIFY(saveVirtualProtection(folder.path(), "A", Stm32Protection()));
    QVERIFY(!QFile::exists(folder.filePath("A.protection")));

    // A line that does not parse is left out with a message; the others count.
    QFile edited(folder.filePath("A.protection"));
    QVERIFY(edited.open(QIODevice::WriteOnly));
    // Unit 99 lies outside 0 to 31 and is refused; unit 7 stays, 0x80.
    edited.write("write-protected@7\nwrite-protected@99\n");
    edited.close();
    const Stm32Protection stored = storedVirtualProtection(folder.path(), "A", &errors);
    QCOMPARE(stored.writeProtectedUnits, 0x80u);
    QCOMPARE(errors.size(), 1);
    // The message counts lines from 1.
    QVERIFY2(errors.first().contains("line 2"), qPrintable(errors.first()));
}

// A protection command ends with a system reset: the firmware runs, and the bootloader is back only when
// the host restarts the chip into it.
void TestSim::protectionCommandRestartsTheFirmware()
{
    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    bridge.freezeClock();
    VirtualBoard board = bridge.addBoard("A", "Alpha");
    const Bridge::Handle handle = openDevice(bridge, 0);
    // BOOT0 and RESET go to 0 in one call, and releasing RESET afterwards starts the bootloader.
    bridge.writeLatch(handle, Bridge::LatchBoot0 | Bridge::LatchReset, 0);
    bridge.writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset);
    bridge.setLineControl(handle, Bridge::LineControl8E1);
    QCOMPARE(board.chipState(), VirtualStm32::RunState::SystemBootloader);
    quint32 written = 0;
    // The sync byte, then a command byte and its complement (0x82 XOR 0xFF is 0x7D); each byte
    // gets an ACK, and the chip ends read-protected and running the firmware.
    QCOMPARE(bridge.write(handle, "\x7f\x82\x7d", 3, &written, nullptr), Bridge::Success);
    QCOMPARE(readAll(bridge, handle), QByteArray("\x79\x79\x79"));
    QCOMPARE(board.chipState(), VirtualStm32::RunState::Firmware);
    QVERIFY(board.protection().readProtected);
    bridge.setLineControl(handle, Bridge::LineControl8N1);
    bridge.advanceClock(10 * Ms);
    // After 10 ms at 8N1 the host gets the banner of a fresh start.
    QCOMPARE(readAll(bridge, handle), FirmwareProgram::bannerText(DemoFirmwareIdentification));
}

// A flooding board sends its banner and then numbered lines back to back, in TLV frames too.
void TestSim::floodSetup()
{
    VirtualBridge bridge(VirtualBridge::TimeMode::Instant);
    bridge.freezeClock();
    bridge.addBoard("A", "Zelvan Mini", demoFirmwareImage(), false);
    bridge.addBoard("B", "Zelvan Mini", demoFirmwareImage(), false);
    QStringList errors;
    applyVirtualBoardSetup(bridge, parseVirtualBoardSetup("A:flood,B:flood,B:tlv", &errors), &errors);
    QVERIFY(errors.isEmpty());
    // Device 0 is A, which sends plain lines, and device 1 is B, which sends TLV frames.
    const Bridge::Handle serial = openDevice(bridge, 0);
    const Bridge::Handle tlv = openDevice(bridge, 1);
    bridge.advanceClock(100 * Ms);

    QByteArray lines = FirmwareProgram::bannerText(DemoFirmwareIdentification);
    // The banner goes out as one text-line frame, like each flood line after it.
    QByteArray frames = TlvFrameEncoder::encodeTextLine(lines);
    for (quint32 number = 0; number < 10; ++number) {
        lines += FirmwareProgram::floodLine(number);
        frames += TlvFrameEncoder::encodeTextLine(FirmwareProgram::floodLine(number));
    }
    // Only the start is compared, since the flood goes on past the ten lines built here.
    QVERIFY(readAll(bridge, serial).startsWith(lines));
    QVERIFY(readAll(bridge, tlv).startsWith(frames));
}

void TestSim::timeMode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("instant");
    // Empty text is valid and means real time; surrounding blanks are dropped, as the "instant"
    // row shows.
    QTest::newRow("unset") << "" << true << false;
    QTest::newRow("real") << "real" << true << false;
    QTest::newRow("instant") << " instant " << true << true;
    QTest::newRow("other") << "fast" << false << false;
}

void TestSim::timeMode()
{
    QFETCH(QString, text);
    // Preset to RealTime; the "fast" row only requires that the mode does not end as Instant.
    VirtualBridge::TimeMode mode = VirtualBridge::TimeMode::RealTime;
    QTEST(parseVirtualTimeMode(text, &mode), "valid");
    QTEST(mode == VirtualBridge::TimeMode::Instant, "instant");
}

QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
