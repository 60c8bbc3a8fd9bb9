// Firmware updates end to end: the real device worker and its bootloader state machine against a virtual
// board, with the board's bootloader answering well, scripted to misbehave, or pulled off the bus.
#include "firmware/BootloaderStateMachine.h"
#include "firmware/IntelHexWriter.h"
#include "sim/Stm32BootloaderFaults.h"
#include "sim/VirtualBoardSetup.h"
#include "sim/VirtualBridge.h"
#include "tests/support/FlashImages.h"
#include "tests/support/InstantBootloaderLink.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/VirtualBoardFixture.h"
#include "tests/support/WorkerConsole.h"
#include "tests/update/NoisyLineScript.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

using Step = Stm32BootloaderFaults::Step;
using Reaction = Stm32BootloaderFaults::Reaction;

using FaultEffect = VirtualBridge::FaultEffect;

Q_DECLARE_METATYPE(Stm32BootloaderFaults)
Q_DECLARE_METATYPE(VirtualBridge::TimeMode)
Q_DECLARE_METATYPE(VirtualBridge::FaultEffect)
Q_DECLARE_METATYPE(BootEntry)
Q_DECLARE_METATYPE(UpdateOutcome::Kind)

namespace {

const QString BuiltInHex = QStringLiteral(":/hex/TessunFix_1_0_37.hex");
const char IdleEnd[] = "Bootloader IDEL -> set this->m_BootloaderActive = false";
const char ErasedLine[] = "the flash was erased; the board has no firmware until it is written again";
constexpr int UpdateTimeoutMs = 60000;

// A message as the worker frames it in its message ring, and a red one.
QByteArray message(const QByteArray &text)
{
    return "<br><b>" + text + "</b>\n";
}

QByteArray red(const QByteArray &text)
{
    return message("\x1b[31m" + text + "\x1b[0m");
}

// The line that names the chip's protection where the erase or a write is refused, in orange.
const QByteArray ProtectionHint =
    message("\x1b[33mBootloader Hint -> the STM32's read or write protection is "
            "the likely cause; zelvan-cli unprotect lifts it (and erases the "
            "board)\x1b[0m");

const QByteArray WriteProtectionLine =
    "Bootloader Hint -> the global erase was refused: write protection is on; zelvan-cli unprotect --write "
    "lifts it (the flash stays as it is)";

QByteArray notFound(const QString &path)
{
    return red("Hex-File not found under-> \"" + path.toLatin1() + "\"");
}

// The console of an accepted start: the write phase reached with blocksAcked blocks acknowledged (-1 when
// it was not reached), then the failure's red text if there is one and the protection hint when the
// chip refused the erase or a write, the warning that the board is blank when the failure came after the
// erase, then the success or failure end.
QByteArray updateMessages(int blocksAcked, const QByteArray &failure, bool success, bool hinted = false)
{
    QByteArray text = message("<br>Bootloader Start!!");
    if (blocksAcked >= 0)
        text += message("Write Firmware File:") + "\n*" + QByteArray(blocksAcked, '*');
    if (!failure.isEmpty())
        text += red(failure);
    if (hinted)
        text += ProtectionHint;
    if (blocksAcked >= 0 && !success)
        text += red(ErasedLine);
    return text + (success ? message("") : red(IdleEnd));
}

// A firmware image of the given size that names itself as the board's firmware does.
QByteArray testImage(int size, const QByteArray &identification)
{
    QByteArray image;
    for (int i = 0; i < size; ++i)
        image.append(char((i * 7 + i / 256) & 0xFF));
    const QByteArray marker = "ZELVAN-FW:" + identification + '\0';
    image.replace(16, marker.size(), marker);
    return image;
}

QByteArray hexRecord(quint8 type, quint16 address, const QByteArray &data)
{
    return hexRecordLine(type, address, data) + "\r\n";
}

bool allErased(const QByteArray &bytes)
{
    return bytes.count(char(0xFF)) == bytes.size();
}

// The image as a HEX file from the flash base, 16 data bytes a record. With gaps, records of only 0xFF
// are left out, so the conversion fills them in; their addresses then need the extended address.
QByteArray hexText(const QByteArray &image, bool gaps = false)
{
    QByteArray text;
    for (int at = 0; at < image.size(); at += 16) {
        if (at % 0x10000 == 0)
            text += hexRecord(0x04, 0, QByteArray::fromHex("08") + char(at >> 16));
        if (!gaps || !allErased(image.mid(at, 16)))
            text += hexRecord(0x00, quint16(at), image.mid(at, 16));
    }
    return text + hexRecord(0x01, 0, QByteArray());
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// What the chip's USART takes in during an update that writes the image at the first attempt: sync,
// Get ID, Erase with global erase, then per block Write Memory, address and data frame. Blocks of only
// 0xFF are not sent: the erase left exactly that in the flash.
QByteArray expectedWire(const QByteArray &image)
{
    QByteArray wire = QByteArray::fromHex("7f"
                                          "02fd"
                                          "43bc"
                                          "ff00");
    for (int at = 0; at < image.size(); at += 256) {
        if (allErased(image.mid(at, 256)))
            continue;
        // The last block goes out in whole words, filled up with 0xFF.
        QByteArray block = image.mid(at, 256);
        block.append(QByteArray((4 - block.size() % 4) % 4, char(0xFF)));
        const quint32 address = 0x08000000u + quint32(at);
        wire += QByteArray::fromHex("31ce");
        quint8 addressXor = 0;
        for (int shift = 24; shift >= 0; shift -= 8) {
            wire.append(char(quint8(address >> shift)));
            addressXor ^= quint8(address >> shift);
        }
        wire.append(char(addressXor));
        quint8 checksum = quint8(block.size() - 1);
        wire.append(char(checksum));
        for (char byte : block)
            checksum ^= quint8(byte);
        wire += block;
        wire.append(char(checksum));
    }
    return wire;
}

// The read-back of a verified update as the chip's USART takes it in: per block of up to 256 bytes Read
// Memory, the address frame, and the length with its complement.
QByteArray expectedReadBack(const QByteArray &image)
{
    QByteArray wire;
    for (int at = 0; at < image.size(); at += 256) {
        const quint32 address = 0x08000000u + quint32(at);
        wire += QByteArray::fromHex("11ee");
        quint8 addressXor = 0;
        for (int shift = 24; shift >= 0; shift -= 8) {
            wire.append(char(quint8(address >> shift)));
            addressXor ^= quint8(address >> shift);
        }
        wire.append(char(addressXor));
        const quint8 lastIndex = quint8(qMin(256, image.size() - at) - 1);
        wire.append(char(lastIndex));
        wire.append(char(quint8(lastIndex ^ 0xFF)));
    }
    return wire;
}

int leadingRepeats(const QByteArray &bytes, const QByteArray &unit, int from)
{
    int count = 0;
    while (bytes.mid(from + count * unit.size(), unit.size()) == unit)
        ++count;
    return count;
}

// Latch writes that drive BOOT0 high: one per restart into the system bootloader.
int bootloaderEntries(const VirtualBoard &board)
{
    int entries = 0;
    for (const BridgeCall &call : board.calls()) {
        if (call.operation == BridgeOperation::WriteLatch && call.first == Bridge::LatchBoot0 &&
            call.second == 0)
            ++entries;
    }
    return entries;
}

// What the board runs, its RESET and BOOT0 latch bits and the host's line setting, in one line.
QString boardState(const VirtualBoard &board)
{
    const char *const states[] = {"unpowered", "held in reset", "system bootloader", "firmware"};
    return QStringLiteral("%1, latch %2, line %3")
        .arg(QLatin1String(states[int(board.chipState())]))
        .arg(board.latch() & (Bridge::LatchReset | Bridge::LatchBoot0))
        .arg(board.hostFormat().lineControl, 4, 16, QLatin1Char('0'));
}

const QString RunningFirmware = QStringLiteral("firmware, latch 3, line 0800");

QList<int> results(const QSignalSpy &finished)
{
    QList<int> list;
    for (const QList<QVariant> &arguments : finished)
        list.append(arguments.first().value<qint8>());
    return list;
}

Stm32BootloaderFaults faultAt(Step step, int occurrence, Reaction reaction, const QByteArray &garbage = {})
{
    Stm32BootloaderFaults faults;
    faults.rules.append({step, occurrence, reaction, garbage});
    return faults;
}

Stm32BootloaderFaults faultsAt(std::initializer_list<Stm32BootloaderFaults::Rule> rules)
{
    Stm32BootloaderFaults faults;
    faults.rules = rules;
    return faults;
}

// The bridge's write calls of an update without retries: sync, Get ID, Erase, global erase, then per
// block (counting from 1) Write Memory, address and data.
constexpr int SyncWrite = 1;
constexpr int GetIdWrite = 2;
constexpr int EraseWrite = 3;
int blockWrite(int block, int frame)
{
    return 4 + 3 * (block - 1) + frame;
}
constexpr int AddressFrame = 2;
constexpr int DataFrame = 3;

// A worker with one open board, its console drained as the window drains it, and its finish reports.
struct Rig
{
    explicit Rig(VirtualBridge::TimeMode timeMode = VirtualBridge::TimeMode::Instant) : fixture(timeMode) {}

    bool open()
    {
        return QTest::qWaitFor([this] { return worker.getDeviceList().size() == 1; }, 10000) &&
               worker.openDevice(0) == 1;
    }

    VirtualBoardFixture fixture;
    VirtualBoard board = fixture.addBoard(QStringLiteral("ZV1"));
    KZ_SI_USBXpressDev worker{fixture.library()};
    WorkerConsole console{worker};
    QSignalSpy finished{&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish};
    QSignalSpy outcomes{&worker, &KZ_SI_USBXpressDev::updateFinished};

    UpdateOutcome lastOutcome() const
    {
        return outcomes.isEmpty() ? UpdateOutcome() : outcomes.last().first().value<UpdateOutcome>();
    }
};

// Waits for the finish reports, then a little longer, so that one report too many would show.
bool waitForFinishes(QSignalSpy &finished, int expected)
{
    if (!QTest::qWaitFor([&] { return finished.count() >= expected; }, UpdateTimeoutMs))
        return false;
    QTest::qWait(200);
    return finished.count() == expected;
}

} // namespace

class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void writesTheImage_data();
    void writesTheImage();
    void bootloaderFaults_data();
    void bootloaderFaults();
    void protectionNamedWhereTheUpdateFails_data();
    void protectionNamedWhereTheUpdateFails();
    void bootloaderEnteredByHand_data();
    void bootloaderEnteredByHand();
    void firmwareOutputIsNoSyncAck();
    void everyUpdateStartsWithFreshRetries();
    void unplugDuringTheWrite();
    void refusedBeforeTheFlash_data();
    void refusedBeforeTheFlash();
    void refusalAfterAnEarlierUpdate();
    void startWhileAnUpdateRuns();
    void noisyLine();
    void verifyAfterWrite_data();
    void verifyAfterWrite();
    void stopAtBlockBoundary();
    void stopBeforeTheErase();
    void blockWithinOnePass_data();
    void blockWithinOnePass();
    void waitsCountPasses_data();
    void waitsCountPasses();
    void imageLargerThanTheFlash();
    void noEndOfFileRecord();
};

// A block-sized stretch of 0xFF inside an image.
QByteArray withErasedBlock(QByteArray image, int block)
{
    return image.replace(256 * block, 256, QByteArray(256, char(0xFF)));
}

// Like a file linked for the 128 KiB part: code at the flash base, one record near the flash end.
QByteArray gappedImage()
{
    QByteArray image = testImage(213, "Gapped 1.0");
    image += QByteArray(0x1FC00 - image.size(), char(0xFF));
    for (int i = 0; i < 64; ++i)
        image.append(char(0xA0 + i % 16));
    return image;
}

void TestUpdate::writesTheImage_data()
{
    QTest::addColumn<QByteArray>("image");          // empty: the built-in firmware file
    QTest::addColumn<bool>("gaps");                 // records of only 0xFF are left out of the HEX file
    QTest::addColumn<QByteArray>("identification"); // empty: the firmware does not run (erased flash)
    QTest::addColumn<VirtualBridge::TimeMode>("timeMode");

    QTest::newRow("built-in 1.0.37") << QByteArray() << false << QByteArray("TessunFix 1.0.37")
                                     << VirtualBridge::TimeMode::Instant;
    QTest::newRow("512 bytes, real time")
        << testImage(512, "Test 512") << false << QByteArray("Test 512") << VirtualBridge::TimeMode::RealTime;
    // The part writes whole words only: a last block of 1 to 3 bytes is sent as one word.
    QTest::newRow("257 bytes: the last block holds one byte")
        << testImage(257, "Test 257") << false << QByteArray("Test 257") << VirtualBridge::TimeMode::Instant;
    QTest::newRow("514 bytes: the last block holds two bytes")
        << testImage(514, "Test 514") << false << QByteArray("Test 514") << VirtualBridge::TimeMode::Instant;
    QTest::newRow("771 bytes, real time: the last block holds three bytes")
        << testImage(771, "Test 771") << false << QByteArray("Test 771") << VirtualBridge::TimeMode::RealTime;

    // Blocks of only 0xFF are not written, whether the file leaves a gap there or fills it with 0xFF.
    QTest::newRow("gapped: code at the base, a record near the flash end")
        << gappedImage() << true << QByteArray("Gapped 1.0") << VirtualBridge::TimeMode::Instant;
    QTest::newRow("middle block of explicit 0xFF records")
        << withErasedBlock(testImage(700, "Middle 0xFF"), 1) << false << QByteArray("Middle 0xFF")
        << VirtualBridge::TimeMode::Instant;
    QTest::newRow("only 0xFF bytes") << QByteArray(600, char(0xFF)) << false << QByteArray()
                                     << VirtualBridge::TimeMode::Instant;
}

void TestUpdate::writesTheImage()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, gaps);
    QFETCH(QByteArray, identification);
    QFETCH(VirtualBridge::TimeMode, timeMode);

    QTemporaryDir dir;
    QString path = BuiltInHex;
    if (image.isEmpty())
        image = convertedImage(path);
    else
        path = writeFile(dir, "update.hex", hexText(image, gaps));
    QVERIFY(!image.isEmpty() && !path.isEmpty());
    QCOMPARE(convertedImage(path), image);
    const int blocks = (image.size() + 255) / 256;
    int skipped = 0;
    for (int at = 0; at < image.size(); at += 256)
        skipped += allErased(image.mid(at, 256)) ? 1 : 0;

    LogRecorder log;
    Rig rig(timeMode);
    QVERIFY(rig.open());
    rig.board.clearCalls();
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{1});
    // One star per block of the image, written or skipped.
    QCOMPARE(rig.console.messages, updateMessages(blocks, QByteArray(), true));
    QCOMPARE(rig.board.receivedByChip(), expectedWire(image));
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
    QCOMPARE(
        log.count(
            QStringLiteral("Blocks written: %1, skipped (only 0xFF): %2").arg(blocks - skipped).arg(skipped)),
        1);
    QCOMPARE(log.count(QStringLiteral("Blocks written:")), 1);
    QCOMPARE(boardState(rig.board), RunningFirmware);
    if (!identification.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(rig.console.received.contains("Firmware " + identification + " started"),
                                 10000);
}

void TestUpdate::bootloaderFaults_data()
{
    QTest::addColumn<Stm32BootloaderFaults>("faults");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("blocksAcked"); // -1: the flash was never erased
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("logCount");
    QTest::addColumn<int>("syncs");
    QTest::addColumn<int>("getIds");
    QTest::addColumn<int>("failedWrite"); // the bridge's write call that reports failure; 0: none
    QTest::addColumn<FaultEffect>("failedWriteEffect");
    QTest::addColumn<UpdateOutcome::Kind>("kind");

    const FaultEffect notSent = FaultEffect::Skipped;
    const FaultEffect sent = FaultEffect::Performed;
    // The image has three blocks: 256, 256 and 188 bytes.
    Stm32BootloaderFaults otherProduct;
    otherProduct.productId = 0x0414;
    QTest::newRow("no answer to sync")
        << faultAt(Step::Sync, 0, Reaction::Silence) << -1 << -1
        << QByteArray("Bootloader Fail -> EnterBootloader Time Error") << QString() << 0 << 6 << 0 << 0
        << notSent << UpdateOutcome::Kind::NoSync;
    QTest::newRow("another product") << otherProduct << -1 << -1
                                     << QByteArray("Bootloader Fail -> STM32 ID: 0x0414 not supported")
                                     << QString() << 0 << 1 << 6 << 0 << notSent
                                     << UpdateOutcome::Kind::WrongId;
    QTest::newRow("NACK to the global erase")
        << faultAt(Step::EraseList, 1, Reaction::Nack) << -1 << -1
        << QByteArray("Bootloader Fail -> Time Error SM_FW_GlobalEraseReceive") << QString() << 0 << 1 << 1
        << 0 << notSent << UpdateOutcome::Kind::EraseRefused;
    QTest::newRow("NACK to the first write command")
        << faultAt(Step::WriteCommand, 1, Reaction::Nack) << -1 << 0 << QByteArray()
        << QStringLiteral("SM_FW_WriteFileReceiveCMD -> Get NACK 3") << 1 << 1 << 1 << 0 << notSent
        << UpdateOutcome::Kind::BlockRefused;
    QTest::newRow("NACK to the second address")
        << faultAt(Step::WriteAddress, 2, Reaction::Nack) << -1 << 1 << QByteArray()
        << QStringLiteral("SM_FW_WriteFileReceiveAddr -> Get NACK 2") << 1 << 1 << 1 << 0 << notSent
        << UpdateOutcome::Kind::BlockRefused;
    QTest::newRow("NACK to the last data block")
        << faultAt(Step::WriteData, 3, Reaction::Nack) << -1 << 2 << QByteArray()
        << QStringLiteral("SM_FW_WriteFileReceiveData -> Get NACK 1") << 1 << 1 << 1 << 0 << notSent
        << UpdateOutcome::Kind::BlockRefused;
    QTest::newRow("silence at the second write command")
        << faultAt(Step::WriteCommand, 2, Reaction::Silence) << -1 << 1
        << QByteArray("Bootloader Fail -> Time Error SM_FW_WriteFileReceiveCMD") << QString() << 0 << 1 << 1
        << 0 << notSent << UpdateOutcome::Kind::BlockSilent;
    QTest::newRow("silence at the second data block")
        << faultAt(Step::WriteData, 2, Reaction::Silence) << -1 << 1
        << QByteArray("Bootloader Fail -> Time Error SM_FW_WriteFileReceiveData") << QString() << 0 << 1 << 1
        << 0 << notSent << UpdateOutcome::Kind::BlockSilent;
    // Stray bytes, NACKs among them, are dropped one per step.
    QTest::newRow("stray bytes before the sync ACK")
        << faultAt(Step::Sync, 1, Reaction::GarbageBefore, QByteArray::fromHex("001faa7f")) << 1 << 3
        << QByteArray() << QStringLiteral("SM_FW_GetDeviceIDSend ACK1 miss") << 0 << 1 << 1 << 0 << notSent
        << UpdateOutcome::Kind::Written;
    QTest::newRow("stray bytes before the Get ID reply")
        << faultAt(Step::GetId, 1, Reaction::GarbageBefore, QByteArray::fromHex("001faa")) << 1 << 3
        << QByteArray() << QStringLiteral("SM_FW_GetDeviceIDSend ACK1 miss") << 3 << 1 << 1 << 0 << notSent
        << UpdateOutcome::Kind::Written;

    // A byte waiting before a request answers nothing that was asked, so it never counts as the reply.
    const Stm32BootloaderFaults::Rule surplusEraseAck{Step::EraseCommand, 1, Reaction::GarbageAfter, "\x79"};
    QTest::newRow("surplus ACK to the erase command, then the last data block not sent")
        << faultsAt({surplusEraseAck}) << -1 << 2
        << QByteArray("Bootloader Fail -> Send Error SM_FW_WriteFileSendData") << QString() << 0 << 1 << 1
        << blockWrite(3, DataFrame) << notSent << UpdateOutcome::Kind::BlockSilent;
    QTest::newRow("surplus ACK to the erase command, then a NACK to the last data block")
        << faultsAt({surplusEraseAck, {Step::WriteData, 3, Reaction::Nack, {}}}) << -1 << 2 << QByteArray()
        << QStringLiteral("SM_FW_WriteFileReceiveData -> Get NACK 1") << 1 << 1 << 1 << 0 << notSent
        << UpdateOutcome::Kind::BlockRefused;
    // The sync's wait runs out one step before its ACK is reached (the pass that sends it takes the first
    // garbage byte while it awaits the reply, each of its 100 passes one more); the retry must not take
    // that ACK for its own, or every reply after it is read one request late.
    QTest::newRow("sync ACK behind garbage until its wait ran out, then a silent global erase")
        << faultsAt({{Step::Sync, 1, Reaction::GarbageBefore, QByteArray(101, '\0')},
                     {Step::EraseList, 1, Reaction::Silence, {}}})
        << -1 << -1 << QByteArray("Bootloader Fail -> Time Error SM_FW_GlobalEraseReceive") << QString() << 0
        << 2 << 1 << 0 << notSent << UpdateOutcome::Kind::EraseRefused;
    // After the last block's ACK nothing more is due: a byte waiting then means the conversation is off.
    QTest::newRow("surplus ACK behind the last block's ACK")
        << faultAt(Step::WriteData, 3, Reaction::GarbageAfter, "\x79") << -1 << 3
        << QByteArray("Bootloader Fail -> unexpected Byte 0x79 after the last block") << QString() << 0 << 1
        << 1 << 0 << notSent << UpdateOutcome::Kind::UnexpectedReply;
    QTest::newRow("NACK behind the last block's ACK")
        << faultAt(Step::WriteData, 3, Reaction::GarbageAfter, "\x1f") << -1 << 3
        << QByteArray("Bootloader Fail -> unexpected Byte 0x1f after the last block") << QString() << 0 << 1
        << 1 << 0 << notSent << UpdateOutcome::Kind::UnexpectedReply;
    // A send the bridge reports as failed counts as not sent, even when the bytes went out: the retried
    // phases try again, every other request ends the update.
    QTest::newRow("sync reported as failed")
        << Stm32BootloaderFaults() << 1 << 3 << QByteArray() << QString() << 0 << 2 << 1 << SyncWrite << sent
        << UpdateOutcome::Kind::Written;
    QTest::newRow("Get ID reported as failed")
        << Stm32BootloaderFaults() << 1 << 3 << QByteArray() << QString() << 0 << 1 << 2 << GetIdWrite << sent
        << UpdateOutcome::Kind::Written;
    QTest::newRow("erase command not sent")
        << Stm32BootloaderFaults() << -1 << -1 << QByteArray("Bootloader Fail -> Send Error SM_FW_EraseSend")
        << QString() << 0 << 1 << 1 << EraseWrite << notSent << UpdateOutcome::Kind::EraseRefused;
    QTest::newRow("2nd address not sent")
        << Stm32BootloaderFaults() << -1 << 1
        << QByteArray("Bootloader Fail -> Send Error SM_FW_WriteFileSendAddr") << QString() << 0 << 1 << 1
        << blockWrite(2, AddressFrame) << notSent << UpdateOutcome::Kind::BlockSilent;
    QTest::newRow("2nd data block not sent")
        << Stm32BootloaderFaults() << -1 << 1
        << QByteArray("Bootloader Fail -> Send Error SM_FW_WriteFileSendData") << QString() << 0 << 1 << 1
        << blockWrite(2, DataFrame) << notSent << UpdateOutcome::Kind::BlockSilent;
}

void TestUpdate::bootloaderFaults()
{
    QFETCH(Stm32BootloaderFaults, faults);
    QFETCH(int, result);
    QFETCH(int, blocksAcked);
    QFETCH(QByteArray, failure);
    QFETCH(QString, logLine);
    QFETCH(int, logCount);
    QFETCH(int, syncs);
    QFETCH(int, getIds);
    QFETCH(int, failedWrite);
    QFETCH(FaultEffect, failedWriteEffect);
    QFETCH(UpdateOutcome::Kind, kind);

    QTemporaryDir dir;
    const QByteArray image = testImage(700, "Fault test 1.0");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());

    LogRecorder log;
    Rig rig;
    QVERIFY(rig.open());
    const QByteArray flashBefore = rig.board.flash();
    rig.board.setBootloaderFaults(faults);
    rig.board.clearCalls();
    if (failedWrite > 0)
        rig.fixture.bridge().injectStatus(BridgeOperation::Write, Bridge::WriteTimedOut, 1, failedWriteEffect,
                                          failedWrite - 1);
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    // A refused erase or Write Memory command or data block is what the chip's protection does.
    bool refusedByTheChip = false;
    for (const Stm32BootloaderFaults::Rule &rule : qAsConst(faults.rules)) {
        const Step step = rule.step;
        refusedByTheChip = refusedByTheChip || (rule.reaction == Reaction::Nack &&
                                                (step == Step::EraseCommand || step == Step::EraseList ||
                                                 step == Step::WriteCommand || step == Step::WriteData));
    }
    QCOMPARE(results(rig.finished), QList<int>{result});
    QByteArray expected = updateMessages(blocksAcked, failure, result == 1, refusedByTheChip);
    // A refused global erase is what write protection does (AN3155): the line that names it follows.
    if (failure.endsWith("SM_FW_GlobalEraseReceive") && refusedByTheChip)
        expected.replace(ProtectionHint,
                         ProtectionHint + message("\x1b[33m" + WriteProtectionLine + "\x1b[0m"));
    QCOMPARE(rig.console.messages, expected);
    // The same end as values: its kind, the blocks in place (the image has three), the erase.
    QCOMPARE(rig.outcomes.count(), 1);
    const UpdateOutcome outcome = rig.lastOutcome();
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.blocksAcknowledged, result == 1 ? 3 : qMax(0, blocksAcked));
    QCOMPARE(outcome.erased, blocksAcked >= 0);
    QCOMPARE(outcome.message.toLatin1(), failure);
    QCOMPARE(outcome.protectionHinted, refusedByTheChip);
    if (kind == UpdateOutcome::Kind::BlockRefused || kind == UpdateOutcome::Kind::BlockSilent)
        QCOMPARE(outcome.failedBlock, blocksAcked + 1);
    if (!logLine.isEmpty())
        QCOMPARE(log.count(logLine), logCount);
    const QByteArray wire = rig.board.receivedByChip();
    QCOMPARE(leadingRepeats(wire, "\x7f", 0), syncs);
    QCOMPARE(bootloaderEntries(rig.board), syncs);
    QCOMPARE(leadingRepeats(wire, "\x02\xfd", syncs), getIds);
    if (blocksAcked < 0)
        QCOMPARE(rig.board.flash(), flashBefore);
    else
        QCOMPARE(rig.board.flash(), erasedFlashHolding(image.left(256 * blocksAcked)));
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

void TestUpdate::protectionNamedWhereTheUpdateFails_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<QByteArray>("protectionLine"); // below the hint: the protection that refused
    const QByteArray readLine = "Bootloader Hint -> the Erase command was refused: read protection is on; "
                                "zelvan-cli unprotect --read lifts it (and erases the whole flash)";
    const QByteArray writeLine = WriteProtectionLine;
    QTest::newRow("read protection refuses the erase command")
        << "read-protected" << QByteArray("Bootloader Fail -> Time Error SM_FW_EraseReceive") << readLine;
    QTest::newRow("write protection refuses the global erase")
        << "write-protected@5" << QByteArray("Bootloader Fail -> Time Error SM_FW_GlobalEraseReceive")
        << writeLine;
    QTest::newRow("both: the erase command is refused first")
        << "read-protected,ZV1:write-protected@5"
        << QByteArray("Bootloader Fail -> Time Error SM_FW_EraseReceive") << readLine;
}

// The update fails as any refused erase does, with one line more that names the likely cause and one
// that names the protection and the command that lifts it; the protected board keeps what it held.
void TestUpdate::protectionNamedWhereTheUpdateFails()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, failure);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "update.hex", hexText(testImage(700, "Protected 1.0")));
    QVERIFY(!path.isEmpty());

    Rig rig;
    QStringList errors;
    applyVirtualBoardSetup(rig.fixture.bridge(), parseVirtualBoardSetup("ZV1:" + setup, &errors), &errors);
    QVERIFY(errors.isEmpty());
    const Stm32Protection protection = rig.board.protection();
    QVERIFY(protection.any());
    QVERIFY(rig.open());
    const QByteArray flashBefore = rig.board.flash();
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{-1});
    QFETCH(QByteArray, protectionLine);
    QByteArray expected = updateMessages(-1, failure, false, true);
    expected.replace(ProtectionHint, ProtectionHint + message("\x1b[33m" + protectionLine + "\x1b[0m"));
    QCOMPARE(rig.console.messages, expected);
    QCOMPARE(rig.board.flash(), flashBefore);
    QCOMPARE(rig.board.protection(), protection);
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

void TestUpdate::bootloaderEnteredByHand_data()
{
    QTest::addColumn<BootEntry>("entry");
    QTest::addColumn<QString>("stateAfter");
    QTest::addColumn<bool>("startedByGo");
    // BOOT0 stays set (latch 1: RESET released, BOOT0 held), as a jumper keeps it.
    QTest::newRow("then Go") << BootEntry::ByHandThenGo << QStringLiteral("firmware, latch 1, line 0800")
                             << true;
    QTest::newRow("no Go") << BootEntry::ByHand << QStringLiteral("system bootloader, latch 1, line 0800")
                           << false;
}

// A board whose BOOT0 was set by hand and whose reset was pressed waits in its bootloader. The update
// drives no line: it syncs with the bootloader as it is (one that an earlier conversation synced answers
// with a NACK), writes, and starts the firmware with Go, or leaves the board in its bootloader and says
// what to do.
void TestUpdate::bootloaderEnteredByHand()
{
    QFETCH(BootEntry, entry);
    QTemporaryDir dir;
    const QByteArray image = testImage(700, "By hand 1.0");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    rig.worker.setReset(true);
    rig.worker.setBoot0(true);
    rig.worker.setReset(false);
    QCOMPARE(boardState(rig.board), QStringLiteral("system bootloader, latch 1, line 0800"));
    // An earlier conversation synced the bootloader already.
    rig.worker.setBootloaderFraming(true);
    const char sync = char(BootloaderProtocol::Sync);
    rig.worker.sendData(&sync, 1);
    QTRY_VERIFY(rig.board.receivedByChip().endsWith(sync));
    rig.worker.setBootloaderFraming(false);
    rig.board.clearCalls();

    rig.worker.startFirmwareUpdate(path, true, entry);
    QVERIFY(waitForFinishes(rig.finished, 1));
    QCOMPARE(results(rig.finished), QList<int>{1});
    const UpdateOutcome outcome = rig.lastOutcome();
    QVERIFY(outcome.bootLinesByHand);
    QTEST(outcome.startedByGo, "startedByGo");
    for (const BridgeCall &call : rig.board.calls())
        QVERIFY(call.operation != BridgeOperation::WriteLatch);
    QTEST(boardState(rig.board), "stateAfter");
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
    QCOMPARE(rig.console.messages.contains(BootloaderStateMachine::StaysInBootloaderLine),
             !outcome.startedByGo);
}

void TestUpdate::firmwareOutputIsNoSyncAck()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(300, "Quiet");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    // The firmware talks until the restart into the bootloader; its "y" is the ACK byte.
    rig.board.setLineEncoder([](const QByteArray &) { return QByteArray("ready\r\n"); });
    rig.board.setFlood(true);
    QTRY_VERIFY_WITH_TIMEOUT(rig.console.received.contains("ready\r\n"), 10000);
    // The first sync goes unanswered: only the second may count as synchronised.
    rig.board.setBootloaderFaults(faultAt(Step::Sync, 1, Reaction::Silence));
    rig.board.clearCalls();
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{1});
    QCOMPARE(bootloaderEntries(rig.board), 2);
    QCOMPARE(rig.board.receivedByChip(), "\x7f" + expectedWire(image));
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
}

void TestUpdate::everyUpdateStartsWithFreshRetries()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(300, "Retry test");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    // The first update spends every retry of its Get ID phase.
    Stm32BootloaderFaults otherProduct;
    otherProduct.productId = 0x0414;
    rig.board.setBootloaderFaults(otherProduct);
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    // The next one needs two retries of its sync phase.
    Stm32BootloaderFaults twoSilentSyncs;
    twoSilentSyncs.rules = {{Step::Sync, 1, Reaction::Silence, {}}, {Step::Sync, 2, Reaction::Silence, {}}};
    rig.board.setBootloaderFaults(twoSilentSyncs);
    rig.board.clearCalls();
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 2));

    QCOMPARE(results(rig.finished), QList<int>({-1, 1}));
    QCOMPARE(bootloaderEntries(rig.board), 3);
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
}

void TestUpdate::unplugDuringTheWrite()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(700, "Unplug test");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    const QString missing = dir.filePath("missing.hex");
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    // The third block is never answered, which holds the update in the middle of the write.
    rig.board.setBootloaderFaults(faultAt(Step::WriteData, 3, Reaction::Silence));
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QTRY_COMPARE_WITH_TIMEOUT(rig.board.flash().left(512), image.left(512), 10000);
    rig.board.unplug();
    const quint64 latchWrites = rig.fixture.bridge().callCount(BridgeOperation::WriteLatch);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{-1});
    QCOMPARE(rig.lastOutcome().kind, UpdateOutcome::Kind::BoardLost);
    QCOMPARE(rig.lastOutcome().blocksAcknowledged, 2);
    QVERIFY(rig.lastOutcome().erased);
    QCOMPARE(rig.console.messages, message("<br>Bootloader Start!!") + message("Write Firmware File:") +
                                       "\n***" +
                                       red("Bootloader Fail -> disconnect \xb5"
                                           "C during write firmware!!") +
                                       red(ErasedLine));
    // Nothing tries to restart a board that is gone.
    QCOMPARE(rig.fixture.bridge().callCount(BridgeOperation::WriteLatch), latchWrites);
    QVERIFY(!rig.worker.isOpen());

    // Back on the bus, a refused start ends at once instead of resuming the cut-off write.
    rig.board.plug();
    QVERIFY(rig.open());
    const QByteArray flashBefore = rig.board.flash();
    rig.console.messages.clear();
    rig.worker.SLOT_StartFirmwareUpdate(missing);
    QVERIFY(waitForFinishes(rig.finished, 2));
    QCOMPARE(results(rig.finished), QList<int>({-1, -1}));
    QCOMPARE(rig.console.messages, notFound(missing) + red(IdleEnd));
    QCOMPARE(rig.board.flash(), flashBefore);
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

void TestUpdate::refusedBeforeTheFlash_data()
{
    QTest::addColumn<QByteArray>("hex"); // null: no file at the path
    QTest::addColumn<QByteArray>("messages");

    const QByteArray good = hexText(testImage(300, "Refused"));
    QByteArray badChecksum = good;
    const int lineEnd = badChecksum.indexOf("\r\n", badChecksum.indexOf("\r\n") + 2);
    badChecksum[lineEnd - 1] = badChecksum.at(lineEnd - 1) == '0' ? '1' : '0';

    QTest::newRow("no file") << QByteArray()
                             << QByteArray("%missing%" + red("Bootloader Fail -> invalid file path!!"));
    const QByteArray checksumRead = badChecksum.mid(lineEnd - 2, 2);
    const QByteArray checksumComputed = good.mid(lineEnd - 2, 2);
    // The code is followed by what it means for this file.
    const auto refused = [](const QByteArray &code, const QByteArray &meaning) {
        return message("<br>Bootloader Start!!") + red("Bootloader Fail -> ErrorCode " + code) +
               red("Bootloader Fail -> ErrorCode " + code + ": " + meaning) + red(IdleEnd);
    };
    QTest::newRow("bad checksum") << badChecksum
                                  << refused("-6", "the checksum of line 2 is wrong (0x" + checksumRead +
                                                       " in the file, 0x" + checksumComputed + " computed)");
    QByteArray longRecords = hexRecord(0x04, 0, QByteArray::fromHex("0800"));
    for (int at = 0; at < 96; at += 32)
        longRecords += hexRecord(0x00, quint16(at), testImage(96, "Long").mid(at, 32));
    longRecords += hexRecord(0x01, 0, QByteArray());
    QTest::newRow("records longer than the conversion reads")
        << longRecords
        << refused("-5", "line 2 holds a record of 32 data bytes, longer than this conversion reads (18 at "
                         "most); export the file again with 16-byte records");
    QByteArray malformed = good;
    malformed.insert(lineEnd, "00");
    QTest::newRow("text after a checksum")
        << malformed
        << refused("-5", "line 2 is malformed (no ':', a wrong length, or a character that is no hex digit)");
    QTest::newRow("no data records") << hexRecord(0x04, 0, QByteArray::fromHex("0800")) +
                                            hexRecord(0x04, 0, QByteArray::fromHex("0800")) +
                                            hexRecord(0x01, 0, QByteArray())
                                     << updateMessages(-1, "Bootloader Fail -> Hex-File holds no data!!",
                                                       false);
}

void TestUpdate::refusedBeforeTheFlash()
{
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, messages);

    QTemporaryDir dir;
    const QString path = hex.isNull() ? dir.filePath("missing.hex") : writeFile(dir, "update.hex", hex);
    QVERIFY(!path.isEmpty());
    messages.replace("%missing%", notFound(path));

    Rig rig;
    QVERIFY(rig.open());
    const QByteArray flashBefore = rig.board.flash();
    rig.board.clearCalls();
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{-1});
    QCOMPARE(rig.console.messages, messages);
    QCOMPARE(bootloaderEntries(rig.board), 0);
    QCOMPARE(rig.board.receivedByChip(), QByteArray());
    QCOMPARE(rig.board.flash(), flashBefore);
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

void TestUpdate::refusalAfterAnEarlierUpdate()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(300, "Earlier");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    const QString missing = dir.filePath("missing.hex");
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));
    rig.console.messages.clear();
    rig.board.clearCalls();

    rig.worker.SLOT_StartFirmwareUpdate(missing);
    QVERIFY(waitForFinishes(rig.finished, 2));
    QCOMPARE(results(rig.finished), QList<int>({1, -1}));
    QCOMPARE(rig.console.messages, notFound(missing) + red(IdleEnd));
    QCOMPARE(bootloaderEntries(rig.board), 0);
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

void TestUpdate::startWhileAnUpdateRuns()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(600, "First");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    const QString other = writeFile(dir, "other.hex", hexText(testImage(300, "Second")));
    QVERIFY(!path.isEmpty() && !other.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    rig.worker.SLOT_StartFirmwareUpdate(path);
    // The restart into the bootloader alone takes 100 ms, so the first update is surely running.
    rig.worker.SLOT_StartFirmwareUpdate(other);
    QCOMPARE(results(rig.finished), QList<int>{-1});
    QVERIFY(waitForFinishes(rig.finished, 2));

    QCOMPARE(results(rig.finished), QList<int>({-1, 1}));
    QCOMPARE(rig.console.messages, message("<br>Bootloader Start!!") +
                                       red("Bootloader Fail -> Update already running!!") +
                                       message("Write Firmware File:") + "\n****" + message(""));
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

// Updates against bootloaders whose line is noisy, several at a time (each waits mostly). Whatever the
// noise, every start ends with exactly one finish, and 1 only when the flash holds the image.
// ZELVAN_FUZZ_SEED and ZELVAN_FUZZ_RUNS choose the scripts: the run of seed s replays alone with
// ZELVAN_FUZZ_SEED=s ZELVAN_FUZZ_RUNS=1.
void TestUpdate::noisyLine()
{
    constexpr quint32 DefaultFirstSeed = 20261212;
    constexpr int DefaultRuns = 100;
    constexpr int RunsAtOnce = 12;
    constexpr qint64 FinishLimitMs = 60000;
    constexpr qint64 QuietAfterFinishMs = 300;

    bool seedSet = false;
    const quint32 firstSeed = quint32(qEnvironmentVariableIntValue("ZELVAN_FUZZ_SEED", &seedSet));
    bool runsSet = false;
    const int runs = qEnvironmentVariableIntValue("ZELVAN_FUZZ_RUNS", &runsSet);

    struct Run
    {
        NoisyLineScript script;
        std::unique_ptr<Rig> rig;
        QElapsedTimer clock;
        qint64 finishedAtMs = -1;
    };
    QTemporaryDir dir;
    std::vector<std::unique_ptr<Run>> running;
    QStringList faults;
    int written = 0;
    int failed = 0;
    const quint32 seed0 = seedSet ? firstSeed : DefaultFirstSeed;
    const int total = runsSet ? runs : DefaultRuns;
    int started = 0;

    // Thousands of log lines would drown the test's own output.
    auto log = std::make_unique<LogRecorder>();
    while (started < total || !running.empty()) {
        while (started < total && int(running.size()) < RunsAtOnce) {
            auto run = std::make_unique<Run>();
            run->script = NoisyLineScript::fromSeed(seed0 + quint32(started++));
            const QString path =
                writeFile(dir, QStringLiteral("%1.hex").arg(run->script.seed), hexText(run->script.image));
            QVERIFY(!path.isEmpty());
            run->rig = std::make_unique<Rig>();
            QVERIFY(run->rig->open());
            run->rig->board.setBootloaderFaults(run->script.faults);
            if (run->script.failedWrite > 0)
                run->rig->fixture.bridge().injectStatus(BridgeOperation::Write, Bridge::WriteTimedOut, 1,
                                                        run->script.failedWriteEffect,
                                                        run->script.failedWrite - 1);
            run->clock.start();
            run->rig->worker.SLOT_StartFirmwareUpdate(path);
            running.push_back(std::move(run));
        }
        QTest::qWait(5);
        for (auto it = running.begin(); it != running.end();) {
            Run &run = **it;
            VirtualBoard &board = run.rig->board;
            if (run.script.unplugAfterChipBytes >= 0 && board.isPlugged() &&
                board.receivedByChip().size() >= run.script.unplugAfterChipBytes)
                board.unplug();
            const int finishes = run.rig->finished.count();
            if (finishes > 0 && run.finishedAtMs < 0)
                run.finishedAtMs = run.clock.elapsed();
            const bool quietLongEnough =
                run.finishedAtMs >= 0 && run.clock.elapsed() - run.finishedAtMs >= QuietAfterFinishMs;
            const bool overdue = run.finishedAtMs < 0 && run.clock.elapsed() > FinishLimitMs;
            if (!quietLongEnough && !overdue) {
                ++it;
                continue;
            }
            const QList<int> ends = results(run.rig->finished);
            const QByteArray flash = board.flash();
            if (ends.size() != 1)
                faults << QStringLiteral("%1 finishes; %2").arg(ends.size()).arg(run.script.describe());
            else if (ends.first() == 1 && flash != erasedFlashHolding(run.script.image))
                faults << QStringLiteral("1 without the image in the flash; %1").arg(run.script.describe());
            else if (ends.first() != 1 && ends.first() != -1)
                faults << QStringLiteral("result %1; %2").arg(ends.first()).arg(run.script.describe());
            (ends.value(0) == 1 ? written : failed) += 1;
            it = running.erase(it);
        }
    }
    log.reset();
    qInfo("noisy line: %d updates from seed %u, %d written, %d failed", total, seed0, written, failed);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

void TestUpdate::verifyAfterWrite_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<Stm32BootloaderFaults>("faults");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QByteArray>("failure"); // its red message, if it has one
    QTest::addColumn<UpdateOutcome::Kind>("kind");

    const QByteArray image = testImage(700, "Verified");
    QByteArray gapped = testImage(3 * 256 + 10, "Gapped");
    gapped.replace(256, 256, QByteArray(256, char(0xFF)));
    const UpdateOutcome::Kind written = UpdateOutcome::Kind::Written;
    QTest::newRow("verified") << image << Stm32BootloaderFaults() << true << QByteArray() << written;
    QTest::newRow("an all-0xFF block is compared too")
        << gapped << Stm32BootloaderFaults() << true << QByteArray() << written;
    // The write ends with the skipped block; the read-back still follows and reads it.
    QTest::newRow("ending in an all-0xFF block")
        << image + QByteArray(256, char(0xFF)) << Stm32BootloaderFaults() << true << QByteArray() << written;
    QTest::newRow("second block acknowledged, not programmed")
        << image << faultAt(Step::WriteData, 2, Reaction::AckOnly) << false
        << QString::asprintf("Bootloader Fail -> Verify Error at 0x08000100: read 0xff, expected 0x%02x",
                             quint8(image.at(256)))
               .toLatin1()
        << UpdateOutcome::Kind::VerifyDiffers;
    QTest::newRow("Read Memory refused") << image << faultAt(Step::ReadCommand, 2, Reaction::Nack) << false
                                         << QByteArray() << UpdateOutcome::Kind::ReadBackFailed;
    QTest::newRow("read-back never answered")
        << image << faultAt(Step::ReadLength, 1, Reaction::Silence) << false
        << QByteArray("Bootloader Fail -> Time Error SM_FW_VerifyReceiveLength")
        << UpdateOutcome::Kind::ReadBackFailed;
}

// The read-back follows the last block and precedes the restart; a difference or a refused read fails
// the update with the board still restarted into its firmware.
void TestUpdate::verifyAfterWrite()
{
    QFETCH(QByteArray, image);
    QFETCH(Stm32BootloaderFaults, faults);
    QFETCH(bool, verified);
    QFETCH(QByteArray, failure);
    QFETCH(UpdateOutcome::Kind, kind);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());
    const int blocks = (image.size() + 255) / 256;

    Rig rig;
    QVERIFY(rig.open());
    rig.board.setBootloaderFaults(faults);
    rig.board.clearCalls();
    rig.worker.startFirmwareUpdate(path, true);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{verified ? 1 : -1});
    QCOMPARE(rig.lastOutcome().kind, kind);
    QCOMPARE(rig.lastOutcome().blocksAcknowledged, blocks);
    QVERIFY(rig.lastOutcome().verifying);
    if (kind == UpdateOutcome::Kind::VerifyDiffers)
        QCOMPARE(rig.lastOutcome().address, quint32(0x08000100));
    if (verified) {
        QCOMPARE(rig.console.messages, updateMessages(blocks, QByteArray(), true));
        QVERIFY(rig.board.receivedByChip().endsWith(expectedReadBack(image)));
        QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
    } else {
        QCOMPARE(rig.console.messages, updateMessages(blocks, failure, false));
    }
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

// A stop asked for while the blocks go out ends the update after a whole block: no command is left
// half-sent, the flash holds the blocks acknowledged before it, and the board runs again.
void TestUpdate::stopAtBlockBoundary()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(40 * 256, "Stopped");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());

    Rig rig(VirtualBridge::TimeMode::RealTime);
    QVERIFY(rig.open());
    rig.board.clearCalls();
    rig.worker.startFirmwareUpdate(path, false);
    QTRY_VERIFY_WITH_TIMEOUT(rig.board.flash().mid(2 * 256, 256) == image.mid(2 * 256, 256), 30000);
    rig.worker.abortFirmwareUpdate();
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{-1});
    const int stars = rig.console.messages.count('*');
    const int written = stars - 1;
    QVERIFY2(written >= 3 && written < 40, rig.console.messages.constData());
    QCOMPARE(rig.lastOutcome().kind, UpdateOutcome::Kind::Interrupted);
    QCOMPARE(rig.lastOutcome().blocksAcknowledged, written);
    QVERIFY(rig.lastOutcome().erased);
    QCOMPARE(rig.console.messages, message("<br>Bootloader Start!!") + message("Write Firmware File:") +
                                       "\n*" + QByteArray(written, '*') +
                                       red("Bootloader Abort -> stopped on request") + red(ErasedLine));
    QCOMPARE(rig.board.receivedByChip(), expectedWire(image.left(written * 256)));
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image.left(written * 256)));
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

// A stop that comes before the erase leaves the flash as it was.
void TestUpdate::stopBeforeTheErase()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "update.hex", hexText(testImage(700, "Never")));
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    const QByteArray flashBefore = rig.board.flash();
    rig.worker.startFirmwareUpdate(path, true);
    rig.worker.abortFirmwareUpdate();
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{-1});
    QCOMPARE(rig.console.messages,
             message("<br>Bootloader Start!!") + red("Bootloader Abort -> stopped on request"));
    QCOMPARE(rig.lastOutcome().kind, UpdateOutcome::Kind::Interrupted);
    QVERIFY(!rig.lastOutcome().erased);
    QCOMPARE(rig.board.flash(), flashBefore);
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

// Runs the worker's passes on the machine until the update ends (or the passes run out).
void runPasses(BootloaderStateMachine &machine, InstantBootloaderLink &link, int maxPasses)
{
    while (machine.isActive() && link.pass < maxPasses) {
        ++link.pass;
        link.receive();
        machine.WriteFirmware_Handler();
    }
}

void TestUpdate::blockWithinOnePass_data()
{
    QTest::addColumn<bool>("onTheWire");
    QTest::addColumn<bool>("ackInTheSamePass");
    QTest::newRow("replies waiting") << false << true;
    // The data frame's ACK comes a whole frame's wire time later, in a later pass.
    QTest::newRow("short replies on the wire") << true << false;
}

// A pass goes on from step to step while the replies are already waiting, or while a short reply to a
// request of this pass is on its way: a block's Write Memory command, address and data frame go out
// within one pass.
void TestUpdate::blockWithinOnePass()
{
    QFETCH(bool, onTheWire);
    QFETCH(bool, ackInTheSamePass);
    QTemporaryDir dir;
    const QByteArray image = testImage(700, "One pass");
    const QString path = writeFile(dir, "update.hex", hexText(image));
    QVERIFY(!path.isEmpty());

    LogRecorder log;
    InstantBootloaderLink link;
    link.repliesOnTheWire = onTheWire;
    BootloaderStateMachine machine(link);
    machine.start(path);
    runPasses(machine, link, 1000);

    QCOMPARE(link.results, QVector<qint8>{1});
    QByteArray wire;
    for (const InstantBootloaderLink::Sent &request : qAsConst(link.sent))
        wire += request.bytes;
    QCOMPARE(wire, expectedWire(image));
    QCOMPARE(link.flash().content(), erasedFlashHolding(image));
    // The first star begins the progress row; the next ones are the blocks' ACKs.
    QCOMPARE(link.starPasses.size(), 4);
    QStringList blockPasses;
    int wholeInOnePass = 0;
    int block = 0;
    for (int i = 0; i < link.sent.size(); ++i) {
        if (link.sent.at(i).bytes != QByteArray::fromHex("31ce"))
            continue;
        ++block;
        QVERIFY(i + 2 < link.sent.size());
        QVector<int> passes = {link.sent.at(i).pass, link.sent.at(i + 1).pass, link.sent.at(i + 2).pass};
        blockPasses << QStringLiteral("block %1: command, address, data and ACK in passes %2 %3 %4 %5")
                           .arg(block)
                           .arg(passes[0])
                           .arg(passes[1])
                           .arg(passes[2])
                           .arg(link.starPasses.at(block));
        if (ackInTheSamePass)
            passes.append(link.starPasses.at(block));
        if (passes.count(passes.first()) == passes.size())
            ++wholeInOnePass;
    }
    QCOMPARE(block, 3);
    QVERIFY2(wholeInOnePass > 0, qPrintable(blockPasses.join(QLatin1Char('\n'))));
}

void TestUpdate::waitsCountPasses_data()
{
    QTest::addColumn<Stm32BootloaderFaults>("faults");
    QTest::addColumn<int>("waitPasses");
    QTest::addColumn<int>("attempts"); // of the request left unanswered
    QTest::addColumn<bool>("onTheWire");

    QTest::newRow("sync") << faultAt(Step::Sync, 0, Reaction::Silence) << 100 << 6 << false;
    QTest::newRow("Get ID") << faultAt(Step::GetId, 0, Reaction::Silence) << 1000 << 1 << false;
    QTest::newRow("second address") << faultAt(Step::WriteAddress, 2, Reaction::Silence) << 1000 << 1
                                    << false;
    QTest::newRow("second data block")
        << faultAt(Step::WriteData, 2, Reaction::Silence) << 5000 << 1 << false;
    // Awaiting a short reply within the pass does not shorten the wait.
    QTest::newRow("sync, replies on the wire")
        << faultAt(Step::Sync, 0, Reaction::Silence) << 100 << 6 << true;
    QTest::newRow("second address, replies on the wire")
        << faultAt(Step::WriteAddress, 2, Reaction::Silence) << 1000 << 1 << true;
}

// However many steps a pass runs, a wait lasts its number of passes: an unanswered request is sent again,
// or the update ends, on the W-th pass after the one that sent it.
void TestUpdate::waitsCountPasses()
{
    QFETCH(Stm32BootloaderFaults, faults);
    QFETCH(int, waitPasses);
    QFETCH(int, attempts);
    QFETCH(bool, onTheWire);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "update.hex", hexText(testImage(700, "Silent")));
    QVERIFY(!path.isEmpty());

    LogRecorder log;
    InstantBootloaderLink link;
    link.repliesOnTheWire = onTheWire;
    link.chip().setFaults(faults);
    BootloaderStateMachine machine(link);
    machine.start(path);
    runPasses(machine, link, 20000);

    QCOMPARE(link.results, QVector<qint8>{-1});
    const QByteArray unanswered = link.sent.last().bytes;
    QVector<int> passes;
    for (const InstantBootloaderLink::Sent &request : qAsConst(link.sent)) {
        if (request.bytes == unanswered)
            passes.append(request.pass);
    }
    passes.append(link.finishPass);
    QCOMPARE(passes.size(), attempts + 1);
    for (int i = 1; i < passes.size(); ++i)
        QCOMPARE(passes.at(i) - passes.at(i - 1), waitPasses);
}

// 16 bytes at 0x08020000 make an image one block longer than the 128 KiB of the medium-density part
// (product ID 0x0410): refused after Get ID, before the erase, with the board's firmware still in place.
void TestUpdate::imageLargerThanTheFlash()
{
    QTemporaryDir dir;
    const QByteArray hex = hexRecord(0x04, 0, QByteArray::fromHex("0800")) +
                           hexRecord(0x00, 0, QByteArray(16, '\x11')) +
                           hexRecord(0x04, 0, QByteArray::fromHex("0802")) +
                           hexRecord(0x00, 0, QByteArray(16, '\x22')) + hexRecord(0x01, 0, QByteArray());
    const QString path = writeFile(dir, "toolarge.hex", hex);
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    const QByteArray flashBefore = rig.board.flash();
    rig.board.clearCalls();
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{-1});
    QCOMPARE(rig.console.messages,
             updateMessages(-1,
                            "Bootloader Fail -> Image of 131088 Bytes does not fit the 131072 Bytes of Flash "
                            "(STM32 ID 0x0410)",
                            false));
    QCOMPARE(rig.board.receivedByChip(), QByteArray::fromHex("7f02fd"));
    QCOMPARE(rig.lastOutcome().kind, UpdateOutcome::Kind::Refused);
    QCOMPARE(rig.lastOutcome().imageBytes, 131088);
    QCOMPARE(rig.lastOutcome().flashBytes, 131072);
    QCOMPARE(rig.lastOutcome().productId, quint16(0x0410));
    QVERIFY(!rig.lastOutcome().erased);
    QCOMPARE(rig.board.flash(), flashBefore);
    QCOMPARE(boardState(rig.board), RunningFirmware);
}

// A file without its end-of-file record may have been cut short; the window still writes it (stored
// files may lack the record) and says so.
void TestUpdate::noEndOfFileRecord()
{
    QTemporaryDir dir;
    const QByteArray image = testImage(300, "Cut short");
    QByteArray hex = hexText(image);
    hex.chop(hexRecord(0x01, 0, QByteArray()).size());
    const QString path = writeFile(dir, "cut.hex", hex);
    QVERIFY(!path.isEmpty());

    Rig rig;
    QVERIFY(rig.open());
    rig.worker.SLOT_StartFirmwareUpdate(path);
    QVERIFY(waitForFinishes(rig.finished, 1));

    QCOMPARE(results(rig.finished), QList<int>{1});
    QCOMPARE(rig.console.messages,
             message("<br>Bootloader Start!!") +
                 message("\x1b[33mHex-File has no end-of-file record: the file may be cut short\x1b[0m") +
                 message("Write Firmware File:") + "\n***" + message(""));
    QCOMPARE(rig.board.flash(), erasedFlashHolding(image));
}

QTEST_GUILESS_MAIN(TestUpdate)

#include "tst_update.moc"
