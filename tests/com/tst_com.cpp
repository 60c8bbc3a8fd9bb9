// The `com` back end behind its seams: what SetupAPI's answers give, which ports it lists, the DCB of
// each rate and frame, and the back end over stand-ins for the port's Win32 calls.
#include "com/ComBridge.h"
#include "com/ComErrors.h"
#include "com/ComState.h"
#include "com/DeviceInstanceId.h"
#include "com/EscapeModemLines.h"
#include "serial/PortErrors.h"
#include "tests/support/LogRecorder.h"

#include <QtTest>
#include <cstring>
#include <windows.h>

// Tests the Windows COM back end through fakes. Pure helpers (instance-ID parsing, COM name lists,
// port selection, DCB frame and rate setup) are checked directly against QTest data tables. The
// ComBridge tests go through bridgeOver: it lists one bridge on COM5 from a FixedComSource and
// opens it as a StandInPort. That port shares a Calls record with the test, so the test can change
// its errors and read back the escape calls after the bridge takes ownership of the port. The
// metatype declaration on this line lets Bridge::OpenFailure be a QTest column type.
Q_DECLARE_METATYPE(Bridge::OpenFailure)

namespace {

// Mask that selects both the RESET and BOOT0 latch pins at once, used where a test moves the two
// lines together.
constexpr quint8 BothLines = Bridge::LatchReset | Bridge::LatchBoot0;

// What SetupAPI answers, fixed; ports it does not list exist when named in `known`.
class FixedComSource final : public ComPortSource
{
public:
    // Returned whole by ports(), in order, including duplicates and odd names, so the bridge's own
    // filtering is what the tests see.
    QVector<ComPortRecord> records;
    QStringList known;

    // Always reports success, so an empty list here means SetupAPI listed nothing, not that the
    // query failed.
    bool ports(QVector<ComPortRecord> *ports) override
    {
        *ports = records;
        return true;
    }
    bool exists(const QString &name) override { return known.contains(name); }
};

// A port whose Win32 line calls are recorded ("SETDTR", "CLRRTS"), failing with the errors set.
class StandInPort final : public ComChannel, private ComLineCalls
{
public:
    // Held by reference, so it outlives the port the bridge owns: the test sets the errors and
    // `gone` and reads `escapes` while the port is open.
    struct Calls
    {
        // One name per successful escape, in call order; a failing escape appends nothing.
        QStringList escapes;
        int escapeError = 0;
        // Returned by modemStatus(); zero means the port has modem lines, anything else is taken
        // as a GetCommModemStatus error.
        int statusError = 0;
        bool gone = false;
    };

    explicit StandInPort(Calls &calls) : m_Calls(calls) {}

    // Lets a test pull the adapter out mid-session; the data calls below still succeed, so any
    // DeviceIoFailed the bridge returns comes from this flag alone.
    bool isGone() const override { return m_Calls.gone; }
    Bridge::Status receiveQueue(quint32 *length) override
    {
        *length = 0;
        return Bridge::Success;
    }
    Bridge::Status awaitInput(quint32) override { return Bridge::Success; }
    Bridge::Status read(quint8 *, quint32, quint32 *received) override
    {
        *received = 0;
        return Bridge::Success;
    }
    Bridge::Status write(const quint8 *, quint32 length, quint32 *written) override
    {
        *written = length;
        return Bridge::Success;
    }
    Bridge::Status flush(bool, bool) override { return Bridge::Success; }
    Bridge::Status setBaudRate(quint32) override { return Bridge::Success; }
    Bridge::Status setLineControl(quint16) override { return Bridge::Success; }
    // The three line calls go through a real EscapeModemLines built over this port, so its
    // escape() and modemStatus() below play the Win32 side.
    int modemLines(int *bits) override { return m_Lines.modemLines(bits); }
    int assertModemLines(int bits) override { return m_Lines.assertModemLines(bits); }
    int releaseModemLines(int bits) override { return m_Lines.releaseModemLines(bits); }

private:
    // Checks the injected error before recording, so a failed call leaves no trace in `escapes`;
    // an unknown function is recorded as "?" rather than dropped.
    int escape(unsigned function) override
    {
        if (m_Calls.escapeError != 0)
            return m_Calls.escapeError;
        static const QHash<unsigned, QString> names{{SETRTS, QStringLiteral("SETRTS")},
                                                    {CLRRTS, QStringLiteral("CLRRTS")},
                                                    {SETDTR, QStringLiteral("SETDTR")},
                                                    {CLRDTR, QStringLiteral("CLRDTR")}};
        m_Calls.escapes.append(names.value(function, QStringLiteral("?")));
        return 0;
    }
    int modemStatus() override { return m_Calls.statusError; }

    Calls &m_Calls;
    // Declared after m_Calls and bound to this object's ComLineCalls side, so the line logic under
    // test calls back into the overrides above.
    EscapeModemLines m_Lines{*this};
};

// Builds a listing as SetupAPI would give it; the description stays as raw bytes so tests can feed
// non-ASCII text.
ComPortRecord port(const char *name, const char *instanceId, const char *description = "")
{
    return ComPortRecord{QString::fromLatin1(name), QString::fromLatin1(instanceId), QByteArray(description)};
}

// The default USB vendor/product pairs counted as bridges; ports with other IDs are listed only
// when named.
const QVector<UsbId> StockIds{{0x10C4, 0xEA60}, {0x10C4, 0xEA61}};

// A back end over one bridge on COM5 whose opens give the error, or a stand-in port with these calls.
std::unique_ptr<ComBridge> bridgeOver(StandInPort::Calls *calls, int openError = 0,
                                      const QString &mapping = {})
{
    auto source = std::make_unique<FixedComSource>();
    source->records = {port("COM5", "USB\\VID_10C4&PID_EA60\\0001", "Zelvan Mini")};
    // Receives any parse error for `mapping`; the tests pass only mappings that parse, so it is
    // not checked.
    QString error;
    return std::make_unique<ComBridge>(
        std::move(source),
        [calls, openError](const QString &, std::unique_ptr<ComChannel> *opened, QString *call) {
            *call = QStringLiteral("CreateFile");
            if (openError == 0)
                *opened = std::make_unique<StandInPort>(*calls);
            return openError;
        },
        StockIds, QStringList(), SerialLineMapping::parse(mapping, &error));
}

// Enumerates before opening so that device 0 is the one listed port, COM5; any failure in either
// step gives NoHandle.
Bridge::Handle openFirst(ComBridge &bridge)
{
    quint32 count = 0;
    Bridge::Handle handle = Bridge::NoHandle;
    if (bridge.getNumDevices(&count) != Bridge::Success || bridge.open(0, &handle) != Bridge::Success)
        return Bridge::NoHandle;
    return handle;
}

} // namespace

// Test slots; each `_data` slot fills the table that the slot of the same name reads with QFETCH
// and QTEST.
class TestCom : public QObject
{
    Q_OBJECT

private slots:
    void deviceInstanceIds_data();
    void deviceInstanceIds();
    void portNames_data();
    void portNames();
    void selection();
    void productStrings();
    void frames_data();
    void frames();
    void rateKeepsTheLines();
    void openFailures_data();
    void openFailures();
    void linesThroughEscapeCommFunction_data();
    void linesThroughEscapeCommFunction();
    void failedEscapeSaysWhy();
    void portWithoutModemLines();
    void gonePortAndSecondOpen();
};

void TestCom::deviceInstanceIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("usb");
    QTest::addColumn<int>("vendorId");
    QTest::addColumn<int>("productId");
    QTest::addColumn<int>("interfaceNumber");
    QTest::addColumn<QByteArray>("serialNumber");

    // Worked case: "USB\VID_10C4&PID_EA60\0001" splits into bus, "VID_10C4&PID_EA60" and instance
    // "0001"; no MI_ part gives interface -1, and the instance becomes the serial number.
    QTest::newRow("CP2102 with a serial number")
        << "USB\\VID_10C4&PID_EA60\\0001" << true << 0x10C4 << 0xEA60 << -1 << QByteArray("0001");
    QTest::newRow("lower case") << "usb\\vid_10c4&pid_ea60\\ZV42" << true << 0x10C4 << 0xEA60 << -1
                                << QByteArray("ZV42");
    // An instance part containing '&' is one Windows generated, so the parse finds no serial
    // number though the IDs are still read.
    QTest::newRow("made by Windows: no serial number")
        << "USB\\VID_1A86&PID_7523\\5&2B3C1D4&0&2" << true << 0x1A86 << 0x7523 << -1 << QByteArray();
    // The MI_01 suffix becomes interface number 1; the instance part is again Windows-made, so
    // there is no serial number.
    QTest::newRow("function of a composite device")
        << "USB\\VID_10C4&PID_EA70&MI_01\\6&1234ABCD&0&0001" << true << 0x10C4 << 0xEA70 << 1 << QByteArray();
    // The '+'-separated form also counts as USB; the serial is the third field with its last
    // character dropped ("A9XYZ12A" gives "A9XYZ12").
    QTest::newRow("FTDI's bus") << "FTDIBUS\\VID_0403+PID_6001+A9XYZ12A\\0000" << true << 0x0403 << 0x6001
                                << -1 << QByteArray("A9XYZ12");
    QTest::newRow("a motherboard's port") << "ACPI\\PNP0501\\1" << false << 0 << 0 << -1 << QByteArray();
    // IDs must be exactly four hex digits; three or five digits, or non-hex ones, make the whole
    // ID non-USB with all fields zeroed.
    QTest::newRow("three-digit product ID")
        << "USB\\VID_10C4&PID_EA6\\1" << false << 0 << 0 << -1 << QByteArray();
    QTest::newRow("five-digit product ID")
        << "USB\\VID_10C4&PID_EA600\\1" << false << 0 << 0 << -1 << QByteArray();
    QTest::newRow("not hex") << "USB\\VID_GGGG&PID_EA60\\1" << false << 0 << 0 << -1 << QByteArray();
    // Exactly three backslash-separated parts are accepted; two or four give non-USB.
    QTest::newRow("no instance part") << "USB\\VID_10C4&PID_EA60" << false << 0 << 0 << -1 << QByteArray();
    QTest::newRow("one part too many")
        << "USB\\VID_10C4&PID_EA60\\1\\2" << false << 0 << 0 << -1 << QByteArray();
    QTest::newRow("empty") << "" << false << 0 << 0 << -1 << QByteArray();
    // Three cases where the IDs parse but the instance part is not used as a serial: a non-ASCII
    // character, a blank, or 300 characters.
    QTest::newRow("not ASCII: no serial number") << QString::fromUtf8("USB\\VID_10C4&PID_EA60\\Z\xC3\xA9")
                                                 << true << 0x10C4 << 0xEA60 << -1 << QByteArray();
    QTest::newRow("blank in it: no serial number")
        << "USB\\VID_10C4&PID_EA60\\ZV 1" << true << 0x10C4 << 0xEA60 << -1 << QByteArray();
    QTest::newRow("overlong: no serial number") << "USB\\VID_10C4&PID_EA60\\" + QString(300, QLatin1Char('7'))
                                                << true << 0x10C4 << 0xEA60 << -1 << QByteArray();
}

void TestCom::deviceInstanceIds()
{
    QFETCH(QString, id);
    const UsbInstance instance = parseDeviceInstanceId(id);
    QTEST(instance.usb, "usb");
    QTEST(int(instance.vendorId), "vendorId");
    QTEST(int(instance.productId), "productId");
    QTEST(instance.interfaceNumber, "interfaceNumber");
    QTEST(instance.serialNumber, "serialNumber");
}

void TestCom::portNames_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("problems");

    QTest::newRow("unset") << "" << QStringList() << 0;
    QTest::newRow("spellings, blanks, repeats")
        << " com5,COM6 ,, \\\\.\\COM7,COM5" << QStringList{"COM5", "COM6", "COM7"} << 0;
    // Only COM1 to COM255 are taken; each rejected entry adds one problem.
    QTest::newRow("numbers out of range") << "COM0,COM256,COM255" << QStringList{"COM255"} << 2;
    // Five entries give five problems; "COM05" shows that a leading zero is refused, not read as
    // COM5.
    QTest::newRow("not COM names") << "LPT1,COM5x,/dev/ttyUSB0,COM 5,COM05" << QStringList() << 5;
}

void TestCom::portNames()
{
    QFETCH(QString, list);
    QStringList problems;
    // comPortNames fills `problems` as a side effect; the next check counts them.
    QTEST(comPortNames(list, &problems), "names");
    QTEST(int(problems.size()), "problems");
    for (const QString &problem : problems)
        QVERIFY2(problem.contains(QLatin1String("is no COM port name")), qPrintable(problem));
}

void TestCom::selection()
{
    // COM3's ID parses as USB even though it is not in StockIds, which decides where it lands when
    // named below.
    const QVector<ComPortRecord> records{
        port("COM10", "USB\\VID_10C4&PID_EA60\\0010"),
        port("COM2", "USB\\VID_10C4&PID_EA60\\0002"),
        port("COM3", "FTDIBUS\\VID_0403+PID_6001+FT1A\\0000"),
        port("COM4", "ACPI\\PNP0501\\1"),
        port("COM12", "USB\\VID_0403&PID_6001\\FT2"),
        // Listed twice, or under a name no open takes: kept once, or left out.
        port("COM2", "USB\\VID_10C4&PID_EA60\\0002"),
        port("COM", "USB\\VID_10C4&PID_EA60\\0099"),
        port("", "USB\\VID_10C4&PID_EA60\\0098"),
    };
    // The system knows only COM9 beyond the listing, so naming COM11 adds nothing.
    const auto exists = [](const QString &name) { return name == QLatin1String("COM9"); };
    // Marks bridges with '*' so one string compare checks both the order and which ports count as
    // bridges.
    const auto names = [](const QVector<ListedComPort> &listed) {
        QStringList result;
        for (const ListedComPort &port : listed)
            result.append(port.record.name + (port.bridge ? QLatin1String("*") : QLatin1String("")));
        return result;
    };
    // The bridges alone; USB ports by number.
    QCOMPARE(names(selectComPorts(records, StockIds, {}, exists)), (QStringList{"COM2*", "COM10*"}));
    // Named ports join them: USB ones first, then the others; a named port the system does not know
    // is left out.
    QCOMPARE(names(selectComPorts(records, StockIds, {"COM4", "COM3", "COM9", "COM11"}, exists)),
             (QStringList{"COM2*", "COM3", "COM10*", "COM4", "COM9"}));
    // ZELVAN_USB_IDS adds FTDI's adapter.
    QVector<UsbId> ids = StockIds;
    // With this pair added, COM3 and COM12 match by ID and become bridges; COM4 is still not one,
    // as it is not USB.
    ids.append(UsbId{0x0403, 0x6001});
    QCOMPARE(names(selectComPorts(records, ids, {}, exists)),
             (QStringList{"COM2*", "COM3*", "COM10*", "COM12*"}));
    // Wine lists no port: the named ones that exist are the list.
    QCOMPARE(names(selectComPorts({}, StockIds, {"COM9", "COM5"}, exists)), QStringList{"COM9"});
}

void TestCom::productStrings()
{
    auto source = std::make_unique<FixedComSource>();
    source->records = {port("COM5", "USB\\VID_10C4&PID_EA60\\0001", "Zelvan Mini"),
                       port("COM7", "USB\\VID_10C4&PID_EA60\\5&1&0&2", "Zelvan\tMini \xC3\xA9")};
    // COM9 is both named and known to the source, so it becomes a third device after the two
    // listed ports.
    source->known = QStringList{"COM9"};
    // A default ComPortOpener is enough because only the listing is read here; no port is opened.
    ComBridge bridge(std::move(source), ComPortOpener(), StockIds, {"COM9"}, SerialLineMapping::standard());
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 3u);
    const auto text = [&](quint32 device, quint32 option) {
        // Pre-filled with 'x' so that a missing terminator shows up as trailing x's in the
        // compared string.
        char buffer[Bridge::ProductStringSize];
        std::memset(buffer, 'x', sizeof buffer);
        const Bridge::Status status = bridge.getProductString(device, buffer, option);
        return status == Bridge::Success ? QString::fromLatin1(buffer)
                                         : QStringLiteral("status %1").arg(status);
    };
    QCOMPARE(text(0, Bridge::ProductSerialNumber), QStringLiteral("0001"));
    QCOMPARE(text(0, Bridge::ProductDescription), QStringLiteral("Zelvan Mini"));
    QCOMPARE(text(0, Bridge::ProductLinkName), QStringLiteral("com:COM5"));
    QCOMPARE(text(0, Bridge::ProductVid), QStringLiteral("10C4"));
    QCOMPARE(text(0, Bridge::ProductPid), QStringLiteral("EA60"));
    // No serial number: the COM name tells the ports apart; what cannot be shown becomes "?".
    QCOMPARE(text(1, Bridge::ProductSerialNumber), QStringLiteral("COM7"));
    // The tab and each of the two UTF-8 bytes of the accented letter are replaced by '?' one for
    // one, giving three '?'.
    QCOMPARE(text(1, Bridge::ProductDescription), QStringLiteral("Zelvan?Mini ??"));
    QCOMPARE(text(2, Bridge::ProductSerialNumber), QStringLiteral("COM9"));
    QCOMPARE(text(2, Bridge::ProductDescription), QStringLiteral("Serial port"));
    QCOMPARE(text(2, Bridge::ProductVid), QStringLiteral("0000"));
    // Device 3 is one past the three listed; out-of-range devices and unknown options give the
    // numeric statuses compared here.
    QCOMPARE(text(3, Bridge::ProductSerialNumber), QStringLiteral("status 255"));
    QCOMPARE(text(0, 5), QStringLiteral("status 6"));

    ComBridge empty(std::make_unique<FixedComSource>(), ComPortOpener(), StockIds, {},
                    SerialLineMapping::standard());
    // An empty listing with no named ports fails the count and still sets it to zero.
    QCOMPARE(empty.getNumDevices(&count), Bridge::DeviceNotFound);
    QCOMPARE(count, 0u);
}

void TestCom::frames_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");

    // Worked from the table: the high byte is the data bits (5 to 8), bits 4–7 the parity code (0
    // none, 1 odd, 2 even, 3 mark, 4 space), and the low nibble the stop code.
    QTest::newRow("8N1") << 0x0800 << true << 8 << int(NOPARITY) << int(ONESTOPBIT);
    QTest::newRow("8E1") << 0x0820 << true << 8 << int(EVENPARITY) << int(ONESTOPBIT);
    QTest::newRow("7O1.5: 2 stop bits") << 0x0712 << true << 7 << int(ODDPARITY) << int(TWOSTOPBITS);
    // Stop code 1 gives 1.5 stop bits, and stop code 2 with 5 data bits also gives 1.5; with 7
    // data bits above, code 2 gives two.
    QTest::newRow("5N1.5") << 0x0501 << true << 5 << int(NOPARITY) << int(ONE5STOPBITS);
    QTest::newRow("5N2: 1.5 stop bits") << 0x0502 << true << 5 << int(NOPARITY) << int(ONE5STOPBITS);
    QTest::newRow("6 mark") << 0x0630 << true << 6 << int(MARKPARITY) << int(ONESTOPBIT);
    QTest::newRow("8 space") << 0x0840 << true << 8 << int(SPACEPARITY) << int(ONESTOPBIT);
    // Stop code 3, parity code 5, and 4 or 9 data bits are refused.
    QTest::newRow("stop bits 3") << 0x0803 << false << 0 << 0 << 0;
    QTest::newRow("parity 5") << 0x0850 << false << 0 << 0 << 0;
    QTest::newRow("4 data bits") << 0x0400 << false << 0 << 0 << 0;
    QTest::newRow("9 data bits") << 0x0900 << false << 0 << 0 << 0;
}

void TestCom::frames()
{
    QFETCH(int, word);
    QFETCH(bool, taken);
    // Zeroed, so a ByteSize still 0 after a refusal shows the frame left the DCB untouched.
    DCB state{};
    QCOMPARE(setComFrame(&state, quint16(word)), taken);
    if (!taken) {
        // Left as it was.
        QCOMPARE(int(state.ByteSize), 0);
        return;
    }
    QTEST(int(state.ByteSize), "dataBits");
    QTEST(int(state.Parity), "parity");
    QTEST(int(state.StopBits), "stopBits");
    // fParity must follow the parity: on for any parity other than none.
    QCOMPARE(bool(state.fParity), state.Parity != NOPARITY);
}

void TestCom::rateKeepsTheLines()
{
    // A DCB as a driver may hand it over: handshakes on.
    DCB state{};
    state.fOutxCtsFlow = TRUE;
    state.fOutX = TRUE;
    state.fInX = TRUE;
    state.fDsrSensitivity = TRUE;
    state.fRtsControl = RTS_CONTROL_HANDSHAKE;
    // An off-list rate such as 74880 is stored unchanged; the lines argument sets DTR and RTS
    // control here instead of any handshake.
    setComRate(&state, 74880, ModemLines::Dtr);
    QCOMPARE(state.BaudRate, DWORD(74880));
    QVERIFY(state.fBinary);
    // fOutxDsrFlow was never set but is checked too: every flow-control flag must end cleared,
    // whatever the driver handed over.
    QVERIFY(!state.fOutxCtsFlow && !state.fOutxDsrFlow && !state.fOutX && !state.fInX &&
            !state.fDsrSensitivity);
    QCOMPARE(DWORD(state.fDtrControl), DWORD(DTR_CONTROL_ENABLE));
    QCOMPARE(DWORD(state.fRtsControl), DWORD(RTS_CONTROL_DISABLE));
    // A second rate change re-derives both line controls from the new argument, so the DTR enable
    // from the first call does not stick.
    setComRate(&state, 115200, ModemLines::Rts);
    QCOMPARE(DWORD(state.fDtrControl), DWORD(DTR_CONTROL_DISABLE));
    QCOMPARE(DWORD(state.fRtsControl), DWORD(RTS_CONTROL_ENABLE));
}

void TestCom::openFailures_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<Bridge::OpenFailure>("failure");
    QTest::addColumn<QString>("line");

    // The "CreateFile" prefix comes from the opener in bridgeOver; portErrorText supplies the
    // system wording.
    const auto reason = [](int error) { return QStringLiteral("CreateFile: ") + portErrorText(error); };
    // Windows answers an open of a port another program holds with ERROR_ACCESS_DENIED (Wine does not
    // keep a port to one program).
    QTest::newRow("held by another program")
        << int(ERROR_ACCESS_DENIED) << Bridge::OpenFailure::Busy
        << "COM5 is busy: another program holds it (" + reason(ERROR_ACCESS_DENIED) + ")";
    // A missing device maps to Gone and a driver refusal to BusError; only the access-denied case
    // gets the "busy" wording.
    QTest::newRow("gone") << int(ERROR_FILE_NOT_FOUND) << Bridge::OpenFailure::Gone
                          << "COM5 cannot be opened (" + reason(ERROR_FILE_NOT_FOUND) + ")";
    QTest::newRow("driver failure") << int(ERROR_INVALID_FUNCTION) << Bridge::OpenFailure::BusError
                                    << "COM5 cannot be opened (" + reason(ERROR_INVALID_FUNCTION) + ")";
}

void TestCom::openFailures()
{
    QFETCH(int, error);
    QFETCH(QString, line);
    StandInPort::Calls calls;
    const std::unique_ptr<ComBridge> bridge = bridgeOver(&calls, error);
    // Started after the bridge is built, so it counts only lines logged by the opens below.
    LogRecorder log;
    QCOMPARE(openFirst(*bridge), Bridge::NoHandle);
    QTEST(bridge->lastOpenFailure(), "failure");
    QCOMPARE(log.count(line), 1);
    // Told once while the port stays listed.
    QCOMPARE(openFirst(*bridge), Bridge::NoHandle);
    QCOMPARE(log.count(line), 1);
    // Guards the line comparisons above: an empty error text would make them match a weaker
    // message.
    QVERIFY(!portErrorText(error).isEmpty());
}

void TestCom::linesThroughEscapeCommFunction_data()
{
    QTest::addColumn<QString>("mapping");
    QTest::addColumn<QStringList>("atOpen");
    QTest::addColumn<QStringList>("bootloader");
    QTest::addColumn<QStringList>("firmware");

    // Standard wiring: DTR asserts RESET, RTS released is BOOT0 high. The open leaves both raised;
    // RESET is held while BOOT0 moves, and released once it is where it is wanted.
    QTest::newRow("standard") << "" << QStringList{"SETRTS", "CLRDTR"}
                              << QStringList{"SETDTR", "CLRRTS", "CLRDTR"}
                              << QStringList{"SETDTR", "SETRTS", "CLRDTR"};
    // With reset on RTS and BOOT0 on DTR, the same latch writes come out as RTS and DTR escapes
    // with reversed meaning: BOOT0 asserted is SETDTR here, not CLRRTS.
    QTest::newRow("swapped, BOOT0 straight")
        << "reset=rts,boot0=dtr" << QStringList{"SETRTS", "CLRDTR", "CLRRTS"}
        << QStringList{"SETRTS", "SETDTR", "CLRRTS"} << QStringList{"SETRTS", "CLRDTR", "CLRRTS"};
}

void TestCom::linesThroughEscapeCommFunction()
{
    QFETCH(QString, mapping);
    StandInPort::Calls calls;
    const std::unique_ptr<ComBridge> bridge = bridgeOver(&calls, 0, mapping);
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    QTEST(calls.escapes, "atOpen");
    // Into the bootloader (both asserted, then RESET released), and back into the firmware.
    calls.escapes.clear();
    QCOMPARE(bridge->writeLatch(handle, BothLines, 0), Bridge::Success);
    // Only RESET is in the mask, so BOOT0 stays where the previous write left it and only RESET's
    // escape is issued.
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset), Bridge::Success);
    QTEST(calls.escapes, "bootloader");
    calls.escapes.clear();
    QCOMPARE(bridge->writeLatch(handle, BothLines, BothLines), Bridge::Success);
    QTEST(calls.escapes, "firmware");
    // The other two latch pins are wired to nothing; pins beyond the four are refused.
    calls.escapes.clear();
    QCOMPARE(bridge->writeLatch(handle, 0x0C, 0), Bridge::Success);
    // 0x10 is the first bit above the four latch pins, so the write is refused before any escape.
    QCOMPARE(bridge->writeLatch(handle, 0x10, 0), Bridge::InvalidParameter);
    QCOMPARE(calls.escapes, QStringList());
    QCOMPARE(bridge->close(handle), Bridge::Success);
}

void TestCom::failedEscapeSaysWhy()
{
    StandInPort::Calls calls;
    const std::unique_ptr<ComBridge> bridge = bridgeOver(&calls);
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    LogRecorder log;
    // Set after the open, so the open's own escapes succeed and only the latch write below fails.
    calls.escapeError = ERROR_INVALID_FUNCTION;
    // In the standard wiring RESET written 0 is SETDTR, the call named in the failure text.
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchReset, 0), Bridge::FunctionNotSupported);
    const QString reason =
        QStringLiteral("EscapeCommFunction SETDTR: ") + portErrorText(ERROR_INVALID_FUNCTION) +
        QStringLiteral(", and a bridge's GPIO pins are not offered through its serial driver");
    QCOMPARE(bridge->lastLatchFailure(), reason);
    // The log line carries the port name in front of the same text lastLatchFailure() returns.
    QCOMPARE(log.count(QStringLiteral("COM5: ") + reason), 1);
    // An adapter pulled out answers its escapes so: the board is lost.
    calls.escapeError = ERROR_BAD_COMMAND;
    // BOOT0 written 0 is CLRRTS; ERROR_BAD_COMMAND maps to DeviceIoFailed and its text has no hint
    // about GPIO pins.
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchBoot0, 0), Bridge::DeviceIoFailed);
    QCOMPARE(bridge->lastLatchFailure(),
             QStringLiteral("EscapeCommFunction CLRRTS: ") + portErrorText(ERROR_BAD_COMMAND));
    calls.escapeError = 0;
    QCOMPARE(bridge->writeLatch(handle, Bridge::LatchReset, Bridge::LatchReset), Bridge::Success);
    // A successful write clears the stored failure rather than keeping the last one.
    QCOMPARE(bridge->lastLatchFailure(), QString());
}

void TestCom::portWithoutModemLines()
{
    // Wine's COM port on a pseudo-terminal: GetCommModemStatus fails, and nothing is driven.
    StandInPort::Calls calls;
    // Set before the open, so the bridge sees a port without modem lines from the start.
    calls.statusError = ERROR_INVALID_PARAMETER;
    const std::unique_ptr<ComBridge> bridge = bridgeOver(&calls);
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    // The open still succeeds but issues no escape when the port reports no modem lines.
    QCOMPARE(calls.escapes, QStringList());
    QCOMPARE(bridge->writeLatch(handle, BothLines, 0), Bridge::FunctionNotSupported);
    const QString reason = bridge->lastLatchFailure();
    QVERIFY2(
        reason.startsWith(QStringLiteral("no boot lines: the port has no RTS/DTR (GetCommModemStatus: ") +
                          portErrorText(ERROR_INVALID_PARAMETER) + QLatin1Char(')')),
        qPrintable(reason));
    QVERIFY2(reason.endsWith(QLatin1String("a bridge's GPIO pins are not offered through its serial driver")),
             qPrintable(reason));
    // The refused latch write also issued no escape.
    QCOMPARE(calls.escapes, QStringList());
}

void TestCom::gonePortAndSecondOpen()
{
    StandInPort::Calls calls;
    const std::unique_ptr<ComBridge> bridge = bridgeOver(&calls);
    const Bridge::Handle handle = openFirst(*bridge);
    QVERIFY(handle != Bridge::NoHandle);
    // One handle per port: a second open is refused as busy without touching the port.
    Bridge::Handle second = Bridge::NoHandle;
    // The refusal comes back as DeviceNotFound, and lastOpenFailure() tells it apart as Busy.
    QCOMPARE(bridge->open(0, &second), Bridge::DeviceNotFound);
    QCOMPARE(bridge->lastOpenFailure(), Bridge::OpenFailure::Busy);
    calls.gone = true;
    quint8 buffer[16];
    quint32 count = 0;
    QCOMPARE(bridge->read(handle, buffer, sizeof buffer, &count, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(bridge->write(handle, buffer, sizeof buffer, &count, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(bridge->checkRxQueue(handle, &count, &count), Bridge::DeviceIoFailed);
    QCOMPARE(bridge->setBaudRate(handle, 9600), Bridge::DeviceIoFailed);
    // The close of a gone port succeeds, and the handle is dead after it.
    QCOMPARE(bridge->close(handle), Bridge::Success);
    // The first close released the handle even though the port was gone, so a second close of it
    // is InvalidHandle.
    QCOMPARE(bridge->close(handle), Bridge::InvalidHandle);
}

// Runs the tests without a GUI application object; the moc include supplies TestCom's Qt
// meta-object code.
QTEST_GUILESS_MAIN(TestCom)
#include "tst_com.moc"
