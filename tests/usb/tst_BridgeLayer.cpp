// The bridge layer: status names, the choice of the back end, serialisation of calls per handle.
#include "backends/BridgeBackends.h"
#include "sim/VirtualBridge.h"
#include "tests/usb/UsbTests.h"
#include "usb/bridge/BridgeStatusName.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QSet>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <atomic>

namespace {

// A back end whose calls take a while and that counts calls overlapping on one handle.
class SlowBackend final : public BridgeLibrary
{
public:
    // Counts calls that entered busy() while another busy() call was still inside; the serialised
    // layer must keep it at zero.
    std::atomic<int> overlaps{0};
    // Counts reads that found the device closed; the overlap test waits for one of them to know
    // that a read ran after the close.
    std::atomic<int> readsAfterClose{0};

    Bridge::Status getNumDevices(quint32 *numDevices) override
    {
        *numDevices = 1;
        return Bridge::Success;
    }
    Bridge::Status getProductString(quint32, char *text, quint32) override
    {
        text[0] = '\0';
        return Bridge::Success;
    }
    // Always hands out handle 7 and marks the device open; open does not go through busy().
    Bridge::Status open(quint32, Bridge::Handle *handle) override
    {
        *handle = 7;
        m_Open = true;
        return Bridge::Success;
    }
    // Goes through busy(), so a close that meets a running read counts as an overlap.
    Bridge::Status close(Bridge::Handle) override
    {
        return busy([this] {
            m_Open = false;
            return Bridge::Success;
        });
    }
    // Reports zero bytes. On a closed device it counts the read and returns InvalidHandle.
    Bridge::Status read(Bridge::Handle, void *, quint32, quint32 *returned, void *) override
    {
        return busy([&] {
            *returned = 0;
            if (!m_Open) {
                ++readsAfterClose;
                return Bridge::InvalidHandle;
            }
            return Bridge::Success;
        });
    }
    Bridge::Status write(Bridge::Handle, const void *, quint32, quint32 *, void *) override
    {
        return Bridge::Success;
    }
    Bridge::Status checkRxQueue(Bridge::Handle, quint32 *, quint32 *) override { return Bridge::Success; }
    Bridge::Status flushBuffers(Bridge::Handle, quint8, quint8) override { return Bridge::Success; }
    Bridge::Status setBaudRate(Bridge::Handle, quint32) override { return Bridge::Success; }
    Bridge::Status setLineControl(Bridge::Handle, quint16) override { return Bridge::Success; }
    // A latch write that arrives while waitRxQueue sleeps is counted in latchesDuringWait, and it
    // then takes part in the overlap count like any other busy() call.
    Bridge::Status writeLatch(Bridge::Handle, quint8, quint8) override
    {
        if (m_Waiting)
            ++latchesDuringWait;
        return busy([] { return Bridge::Success; });
    }
    // Sleeps the whole time, as a wait on a silent board does.
    Bridge::Status waitRxQueue(Bridge::Handle, quint32 timeoutUs) override
    {
        // The wait stays out of busy(), so latch writes during it are no overlap; instead it notes
        // in waitsAcrossClose a close that happens during its sleep.
        m_Waiting = true;
        const bool openBefore = m_Open;
        QThread::usleep(timeoutUs);
        if (openBefore && !m_Open)
            ++waitsAcrossClose;
        m_Waiting = false;
        return Bridge::Success;
    }
    // Tells the layer above that waitRxQueue sleeps, which the one above does for its whole
    // timeout.
    bool sleepsUntilArrival() const override { return true; }

    std::atomic<int> latchesDuringWait{0};
    std::atomic<int> waitsAcrossClose{0};

private:
    std::atomic<bool> m_Waiting{false};

    // fetch_add returns the count from before the increment, so anything but 0 means another call
    // is inside. The 2 ms sleep widens the window in which an unserialised layer would show
    // overlaps.
    template <typename Work> Bridge::Status busy(Work work)
    {
        if (m_Inside.fetch_add(1) != 0)
            ++overlaps;
        QThread::msleep(2);
        const Bridge::Status status = work();
        m_Inside.fetch_sub(1);
        return status;
    }

    std::atomic<int> m_Inside{0};
    // Atomic because the reader or waiter thread tests it while the main thread's close clears it.
    std::atomic<bool> m_Open{false};
};

} // namespace

class TestBridgeLayer : public QObject
{
    Q_OBJECT

private slots:
    void statusNames_data();
    void statusNames();
    void backendChoice_data();
    void backendChoice();
    void emptyNameSelectsNoSimulation();
    void callsOnOneHandleNeverOverlap();
    void waitLetsOtherCallsThroughButNotAClose();
    void virtualWaitEndsWithTheFirstByte_data();
    void virtualWaitEndsWithTheFirstByte();
};

void TestBridgeLayer::statusNames_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    // Codes absent from the names, here 0x03, 0x10 and -1, must come back as SI_UNKNOWN_STATUS.
    const QList<QPair<int, const char *>> names = {
        {0x00, "SI_SUCCESS"},           {0x01, "SI_INVALID_HANDLE"},    {0x02, "SI_READ_ERROR"},
        {0x04, "SI_WRITE_ERROR"},       {0x06, "SI_INVALID_PARAMETER"}, {0x07, "SI_INVALID_REQUEST_LENGTH"},
        {0x08, "SI_DEVICE_IO_FAILED"},  {0x09, "SI_INVALID_BAUDRATE"},  {0x0A, "SI_FUNCTION_NOT_SUPPORTED"},
        {0x0B, "SI_GLOBAL_DATA_ERROR"}, {0x0C, "SI_SYSTEM_ERROR_CODE"}, {0x0D, "SI_READ_TIMED_OUT"},
        {0x0E, "SI_WRITE__TIMED_OUT"},  {0x0F, "SI_IO_PENDING"},        {0xFF, "SI_DEVICE_NOT_FOUND"},
        {0x03, "SI_UNKNOWN_STATUS"},    {0x10, "SI_UNKNOWN_STATUS"},    {-1, "SI_UNKNOWN_STATUS"}};
    // Each row is named by its code in decimal, so 0xFF gives row "255".
    for (const auto &entry : names)
        QTest::addRow("%d", entry.first) << entry.first << QString::fromLatin1(entry.second);
}

void TestBridgeLayer::statusNames()
{
    QFETCH(int, status);
    QFETCH(QString, name);
    QCOMPARE(QString::fromLatin1(bridgeStatusName(status)), name);
}

void TestBridgeLayer::backendChoice_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("boards");    // "-" leaves ZELVAN_VIRTUAL_BOARDS unset
    QTest::addColumn<QStringList>("expected"); // "description|serial" per device
    QTest::addColumn<bool>("refused");

    // With the variable unset, the back end supplies one default board.
    QTest::newRow("unset boards") << "virtual" << QByteArray("-") << QStringList{"Zelvan Mini|ZV000001"}
                                  << false;
    // Entries are split at commas with spaces trimmed. "serial=description" sets both, and a bare
    // serial such as B2 gets the default description.
    QTest::newRow("usb over simulated chips, named boards")
        << "usb-sim" << QByteArray(" A1 = Bench board ,B2") << QStringList{"Bench board|A1", "Zelvan Mini|B2"}
        << false;
    QTest::newRow("usb over simulated chips, unset boards")
        << "usb-sim" << QByteArray("-") << QStringList{"Zelvan Mini|ZV000001"} << false;
    QTest::newRow("named boards") << "virtual" << QByteArray(" A1 = Bench board ,B2")
                                  << QStringList{"Bench board|A1", "Zelvan Mini|B2"} << false;
    // An entry with an empty serial number is left out with a critical message, and the next entry
    // is still read.
    QTest::newRow("bad entry left out")
        << "virtual" << QByteArray("=Nameless,C3=Kept") << QStringList{"Kept|C3"} << false;
    // An empty value gives no boards, and getNumDevices must then return DeviceNotFound.
    QTest::newRow("no boards") << "virtual" << QByteArray("") << QStringList{} << false;
    QTest::newRow("unknown back end refused") << "hardware" << QByteArray("-") << QStringList() << true;
}

void TestBridgeLayer::backendChoice()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, boards);
    QFETCH(QStringList, expected);
    QFETCH(bool, refused);
    // A valid back end that this build lacks is skipped rather than failed; refused rows go on
    // either way.
    const bool inTable =
        std::any_of(bridgeBackends().cbegin(), bridgeBackends().cend(),
                    [&](const BridgeBackend &known) { return backend == QLatin1String(known.name); });
    if (!refused && !inTable)
        QSKIP("no such back end on this system");

    // Both the value and whether it was set are saved, because qgetenv gives an empty array for an
    // unset variable too.
    const QByteArray previous = qgetenv("ZELVAN_VIRTUAL_BOARDS");
    const bool hadPrevious = qEnvironmentVariableIsSet("ZELVAN_VIRTUAL_BOARDS");
    if (boards == "-")
        qunsetenv("ZELVAN_VIRTUAL_BOARDS");
    else
        qputenv("ZELVAN_VIRTUAL_BOARDS", boards);
    // Windows removes a variable set to an empty value.
    const bool valueKept = boards == "-" || qEnvironmentVariableIsSet("ZELVAN_VIRTUAL_BOARDS");
    QString error;
    // The parser reports a left-out entry as a critical message.
    if (boards.startsWith('='))
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("ZELVAN_VIRTUAL_BOARDS: entry 1 .* no serial number"));
    const std::unique_ptr<BridgeLibrary> library = createBridgeBackend(backend, &error);
    // Restored before any check can end the row early, so no row's value leaks into later rows or
    // tests.
    if (hadPrevious)
        qputenv("ZELVAN_VIRTUAL_BOARDS", previous);
    else
        qunsetenv("ZELVAN_VIRTUAL_BOARDS");
    if (!valueKept)
        QSKIP("an empty value removes the variable on this system");

    // A refused name gives no library, and the error quotes the bad name and every known back end
    // with its help text.
    if (refused) {
        QVERIFY(!library);
        QVERIFY(error.contains(backend));
        // The message lists the whole table, each with its help.
        for (const BridgeBackend &known : bridgeBackends()) {
            QVERIFY(error.contains(QStringLiteral("\"%1\"").arg(known.name)));
            QVERIFY(error.contains(QLatin1String(known.help)));
        }
        return;
    }
    QVERIFY(library);
    // Starting from 99, a count that getNumDevices leaves unwritten would make the loop below ask
    // for 99 devices instead of passing as zero.
    quint32 count = 99;
    const Bridge::Status countStatus = library->getNumDevices(&count);
    QCOMPARE(countStatus, expected.isEmpty() ? Bridge::DeviceNotFound : Bridge::Success);
    QStringList found;
    // Each device number is read as a description and a serial number, joined as
    // "description|serial", for example "Bench board|A1".
    for (quint32 number = 0; number < count; ++number) {
        char description[Bridge::ProductStringSize];
        char serial[Bridge::ProductStringSize];
        QCOMPARE(library->getProductString(number, description, Bridge::ProductDescription), Bridge::Success);
        QCOMPARE(library->getProductString(number, serial, Bridge::ProductSerialNumber), Bridge::Success);
        found.append(QString::fromUtf8(description) + "|" + QString::fromUtf8(serial));
    }
    QCOMPARE(found, expected);
}

void TestBridgeLayer::emptyNameSelectsNoSimulation()
{
    // What an installed program gets without ZELVAN_BRIDGE: the real boards, never a simulation.
    QString error;
    // An empty name must still give a library, and that library must not be the virtual bridge.
    const std::unique_ptr<BridgeLibrary> library = createBridgeBackend(QString(), &error);
    QVERIFY(library);
    QVERIFY(!dynamic_cast<VirtualBridge *>(library.get()));
    // The table's first entry must not be one of the two simulations either.
    const QString name = QString::fromLatin1(bridgeBackends().constFirst().name);
    QVERIFY(name != QLatin1String("virtual") && name != QLatin1String("usb-sim"));
}

void TestBridgeLayer::callsOnOneHandleNeverOverlap()
{
    SlowBackend backend;
    SerialisedBridge bridge(backend);
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);

    std::atomic<bool> stop{false};
    // Reads in a tight loop on another thread, so the main thread's latch writes and close keep
    // meeting a busy read.
    QScopedPointer<QThread> reader(QThread::create([&] {
        quint8 buffer[16];
        quint32 received = 0;
        while (!stop)
            bridge.read(handle, buffer, sizeof buffer, &received, nullptr);
    }));
    reader->start();
    // Twenty latch writes, each spending 2 ms inside the back end, interleave with the reads.
    for (int i = 0; i < 20; ++i)
        bridge.writeLatch(handle, Bridge::LatchReset, 0);
    QCOMPARE(bridge.close(handle), Bridge::Success);
    // Reads after the close meet a closed handle, none a half-closed one. The reader may not run for a
    // while on a busy machine, so the test waits for its first read after the close.
    QTRY_VERIFY_WITH_TIMEOUT(backend.readsAfterClose.load() > 0, 60000);
    stop = true;
    reader->wait();

    // Zero means the serialised layer never let two calls on the handle run inside the back end at
    // once.
    QCOMPARE(backend.overlaps.load(), 0);
}

// The worker waits for a reply in the bridge; meanwhile the GUI thread's latch writes go through, and a
// close comes only after the wait has returned.
void TestBridgeLayer::waitLetsOtherCallsThroughButNotAClose()
{
    SlowBackend backend;
    SerialisedBridge bridge(backend);
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);

    std::atomic<bool> stop{false};
    // Waits of 5 ms follow one another, so the back end is nearly always sleeping in a wait.
    QScopedPointer<QThread> waiter(QThread::create([&] {
        while (!stop)
            bridge.waitRxQueue(handle, 5000);
    }));
    waiter->start();
    // The lambda runs on each retry: it issues a latch write and succeeds once any latch write has
    // landed during a wait.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            bridge.writeLatch(handle, Bridge::LatchReset, 0);
            return backend.latchesDuringWait.load() > 0;
        }(),
        60000);
    QCOMPARE(bridge.close(handle), Bridge::Success);
    stop = true;
    waiter->wait();
    // No wait was sleeping when the close went through, and no busy() calls overlapped.
    QCOMPARE(backend.waitsAcrossClose.load(), 0);
    QCOMPARE(backend.overlaps.load(), 0);
}

void TestBridgeLayer::virtualWaitEndsWithTheFirstByte_data()
{
    QTest::addColumn<bool>("talking");
    QTest::newRow("board that prints") << true;
    QTest::newRow("silent board") << false;
}

// On the virtual bridge the wait sleeps until the board's next byte is due: a board that prints ends it
// with bytes waiting, a silent one lets it run out with none; a closed handle ends it at once.
void TestBridgeLayer::virtualWaitEndsWithTheFirstByte()
{
    QFETCH(bool, talking);
    // Real time, so the wait below actually sleeps until the board's next byte.
    VirtualBridge virtualBridge(VirtualBridge::TimeMode::RealTime);
    SerialisedBridge bridge(virtualBridge);
    // The silent board gets an empty firmware image.
    VirtualBoard board = virtualBridge.addBoard(QStringLiteral("ZV1"), QStringLiteral("Zelvan"),
                                                talking ? demoFirmwareImage() : QByteArray());
    board.setDebugIntervalMs(20);
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);
    quint8 buffer[4096];
    quint32 count = 0;
    quint32 status = 0;
    // Bytes already waiting are drained first, so only a byte that arrives during the wait can
    // leave the queue non-empty.
    QCOMPARE(bridge.checkRxQueue(handle, &count, &status), Bridge::Success);
    if (count > 0)
        QCOMPARE(bridge.read(handle, buffer, count, &count, nullptr), Bridge::Success);

    // Generous for a busy machine: a printing board's next line comes within tens of milliseconds.
    QCOMPARE(bridge.waitRxQueue(handle, talking ? 10'000'000 : 50'000), Bridge::Success);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &status), Bridge::Success);
    // The printing board must leave bytes waiting, with its timeout of 10 s given in microseconds;
    // the silent one must leave none after its 50 ms.
    QCOMPARE(count > 0, talking);

    QCOMPARE(bridge.close(handle), Bridge::Success);
    // After the close, even a 30 s wait returns InvalidHandle.
    QCOMPARE(bridge.waitRxQueue(handle, 30'000'000), Bridge::InvalidHandle);
}

int runBridgeLayerTests(int argc, char **argv)
{
    TestBridgeLayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_BridgeLayer.moc"
