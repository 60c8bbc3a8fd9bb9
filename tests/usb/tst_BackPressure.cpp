// Back-pressure of the receive path: a reader that falls behind makes the bytes wait (in the rings and
// the bridge's queue) instead of losing them, in serial mode and in TLV mode.
#include "sim/TlvFrameEncoder.h"
#include "sim/VirtualBridge.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tests/support/WorkerConsole.h"
#include "tests/usb/UsbTests.h"
#include "usb/ByteRing.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QMutex>
#include <QtTest>
#include <memory>

namespace {

bool waitForList(KZ_SI_USBXpressDev &worker, int boards)
{
    return QTest::qWaitFor([&] { return worker.getDeviceList().size() == boards; }, 10000);
}

// A board whose firmware's lines go out in TLV frames; text() is what the firmware wrote, before framing.
class TlvTextBoard
{
public:
    explicit TlvTextBoard(VirtualBoardFixture &fixture)
        : board(fixture.bridge().addBoard("ZV1", "Zelvan Mini", demoFirmwareImage(), false))
    {
        // The encoder runs in the worker's thread and may outlive this object inside the bridge.
        board.setLineEncoder([sent = m_Sent](const QByteArray &line) {
            QMutexLocker lock(&sent->lock);
            sent->text += line;
            return TlvFrameEncoder::encodeTextLine(line, TLV_TAG_TEXT_1);
        });
        board.plug();
    }

    QByteArray text() const
    {
        QMutexLocker lock(&m_Sent->lock);
        return m_Sent->text;
    }

    VirtualBoard board;

private:
    struct Sent
    {
        QMutex lock;
        QByteArray text;
    };
    std::shared_ptr<Sent> m_Sent = std::make_shared<Sent>();
};

// Opens the fixture's only board in TLV mode.
bool openInTlvMode(KZ_SI_USBXpressDev &worker)
{
    worker.setTLVMode(true);
    return waitForList(worker, 1) && worker.openDevice(0) == 1;
}

} // namespace

class TestBackPressure : public QObject
{
    Q_OBJECT

private slots:
    void serialRingWaitsForItsReader();
    void tlvSlowWindowLosesNothing();
    void textDecodedBeforeASwitchToSerialArrives();
};

void TestBackPressure::serialRingWaitsForItsReader()
{
    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addRecordedBoard("ZV1");
    KZ_SI_USBXpressDev worker(fixture.library());
    QVERIFY(waitForList(worker, 1));
    QCOMPARE(worker.openDevice(0), qint16(1));

    // Nobody reads while the board sends several rings' worth: the ring fills up and stays full, and
    // the rest waits in the bridge.
    board.setFlood(true);
    QTRY_VERIFY_WITH_TIMEOUT(board.transcript().size() > 4 * ByteRing::Size, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(worker.RxLength(), quint16(ByteRing::Size - 1), 10000);
    board.setFlood(false);
    board.setDebugIntervalMs(1000000);

    // Then the reader takes everything, in the order the board sent it.
    QByteArray text;
    const auto readAll = [&] {
        quint8 byte = 0;
        while (worker.ReadRxByte(&byte) == 1)
            text.append(char(byte));
        return text.size() >= board.transcript().size();
    };
    QVERIFY(QTest::qWaitFor(readAll, 30000));
    QCOMPARE(text.size(), board.transcript().size());
    QCOMPARE(text, board.transcript());
    QCOMPARE(board.droppedBytes(), quint64(0));
}

void TestBackPressure::tlvSlowWindowLosesNothing()
{
    VirtualBoardFixture fixture;
    TlvTextBoard tlvBoard(fixture);
    VirtualBoard &board = tlvBoard.board;
    const auto sentText = [&tlvBoard] { return tlvBoard.text(); };

    LogRecorder log;
    KZ_SI_USBXpressDev worker(fixture.library());
    WorkerConsole console(worker);
    QVERIFY(openInTlvMode(worker));

    // The window stalls for longer than the rings hold at full speed and catches up in between, so it
    // keeps up on average; each stall leaves a large batch for the worker's next passes.
    board.setFlood(true);
    for (int stall = 0; stall < 3; ++stall) {
        const int before = sentText().size();
        QThread::msleep(1500);
        QVERIFY2(sentText().size() - before > 3 * ByteRing::Size,
                 "the board sent less than the rings hold during the stall");
        // Catching up; text lost on the way keeps the window behind for good.
        QVERIFY2(QTest::qWaitFor([&] { return sentText().size() - console.decoded.size() < ByteRing::Size; },
                                 10000),
                 "the window never caught up");
    }
    board.setFlood(false);
    board.setDebugIntervalMs(1000000);

    QTRY_COMPARE_WITH_TIMEOUT(console.decoded.size(), sentText().size(), 30000);
    QCOMPARE(console.decoded, sentText());
    QCOMPARE(log.count("overrun"), 0);
    QCOMPARE(log.count("dropped"), 0);
    QCOMPARE(console.shortTakes, 0);
    QCOMPARE(board.droppedBytes(), quint64(0));
}

// Text the decoder holds back for a full ring when the user switches to serial mode still reaches the
// window: it was decoded from frames the board sent in TLV mode.
void TestBackPressure::textDecodedBeforeASwitchToSerialArrives()
{
    VirtualBoardFixture fixture;
    TlvTextBoard tlvBoard(fixture);
    VirtualBoard &board = tlvBoard.board;
    KZ_SI_USBXpressDev worker(fixture.library());
    WorkerConsole console(worker);
    QVERIFY(openInTlvMode(worker));

    // The window is busy (this thread handles no events): the decoded ring fills and the decoder keeps
    // the next frame's text.
    board.setFlood(true);
    QDeadlineTimer limit(30000);
    while (worker.DecodedLength() < ByteRing::Size - 1 && !limit.hasExpired())
        QThread::msleep(5);
    QCOMPARE(worker.DecodedLength(), quint16(ByteRing::Size - 1));
    board.setFlood(false);
    board.setDebugIntervalMs(1000000);

    // The user switches to serial mode, then the window catches up.
    worker.setTLVMode(false);
    QTRY_VERIFY_WITH_TIMEOUT(console.decoded.size() > ByteRing::Size - 1, 30000);
    QCOMPARE(console.decoded, tlvBoard.text().left(console.decoded.size()));
}

int runBackPressureTests(int argc, char **argv)
{
    TestBackPressure test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_BackPressure.moc"
