// The simulated STM32 system bootloader driven byte by byte as the simulated device drives it: protocol,
// flash rules, line settings, fault scripts and modelled reply times on a clock the test sets.
#include "firmware/BootloaderProtocol.h"
#include "sim/Stm32Bootloader.h"

#include <QtTest>

using Faults = Stm32BootloaderFaults;
using Step = Stm32BootloaderFaults::Step;
using Reaction = Stm32BootloaderFaults::Reaction;
// Registers both types with Qt's metatype system so they can be data-table columns and be read
// back with QFETCH and QTEST below.
Q_DECLARE_METATYPE(Stm32BootloaderFaults)
Q_DECLARE_METATYPE(Stm32Protection)

namespace {

// Single-byte forms of the reply bytes, so expected streams are built by concatenation, as in
// acks(2) + Nack.
constexpr char Ack = char(BootloaderProtocol::Ack);
constexpr char Nack = char(BootloaderProtocol::Nack);
// Start of the flash; the rows treat Base + 0x1FFFF as its last readable byte, so reads or writes
// that reach Base + 0x20000 are refused.
constexpr quint32 Base = BootloaderProtocol::FlashBase;

// The code followed by the byte BootloaderProtocol::complement gives for it; a pair whose second
// byte does not match, such as "\x02\x02", is NACKed.
QByteArray command(quint8 code)
{
    return QByteArray(1, char(code)) + char(BootloaderProtocol::complement(code));
}

// Five bytes: the address most significant byte first, then the XOR of those four. For 0x20000000
// that is 20 00 00 00 20.
QByteArray addressFrame(quint32 address)
{
    QByteArray frame;
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.append(char(address >> shift));
    // Flipping any bit of the frame breaks this XOR, which the "address checksum wrong" rows rely
    // on.
    frame.append(char(frame.at(0) ^ frame.at(1) ^ frame.at(2) ^ frame.at(3)));
    return frame;
}

// N - 1 (or the page count - 1), the items, and the XOR of all of them.
QByteArray counted(const QByteArray &items)
{
    // The count byte is size - 1, so an empty array would wrap to FF; every caller passes at least
    // one item. Example: counted("\x01\x03") gives 01 01 03, and the XOR 01^01^03 = 03 closes it:
    // 01 01 03 03.
    QByteArray frame(1, char(items.size() - 1));
    frame += items;
    char checksum = 0;
    // The count byte is folded into the checksum along with the items.
    for (char byte : qAsConst(frame))
        checksum ^= byte;
    return frame + checksum;
}

// N - 1 and its bitwise complement: 256 gives FF 00 and 3 gives 02 FD. Lengths above 256 would
// wrap.
QByteArray readLength(int length)
{
    return QByteArray(1, char(length - 1)) + char(~(length - 1));
}

// The erase command and its fixed two-byte global-erase argument; the row that sends FF FF instead
// gets two ACKs and a NACK, so the second byte is checked.
QByteArray globalErase()
{
    return command(BootloaderProtocol::CmdErase) + QByteArray::fromHex("FF00");
}

// A whole Write Memory request without the sync. A good one earns three ACKs, for command, address
// and data, or four when a sync leads.
QByteArray write(quint32 address, const QByteArray &data)
{
    return command(BootloaderProtocol::CmdWriteMemory) + addressFrame(address) + counted(data);
}

// Bytes that vary and wrap modulo 256: pattern(4, 1) is 01 0E 1B 28. Different seeds give
// different contents, so a read-back shows which block landed where.
QByteArray pattern(int length, int seed)
{
    QByteArray data;
    for (int i = 0; i < length; ++i)
        data.append(char(seed + i * 13));
    return data;
}

QByteArray acks(int count)
{
    return QByteArray(count, Ack);
}

// A fresh bootloader answers this once with a single ACK; after that the same byte is taken as a
// command code.
const QByteArray sync(1, char(BootloaderProtocol::Sync));
// Everything the bootloader sends for a Get ID once synced, up to and including its closing ACK;
// rows compare whole streams against it.
const QByteArray getIdReply = QByteArray::fromHex("79010410") + Ack;

// A board fresh from reset into its bootloader, with a clock the test moves.
struct Board
{
    // Declared before the bootloader so the reference handed to it points at an already
    // constructed member; swapping the two fields would break that.
    Stm32Flash flash;
    Stm32Bootloader bootloader{flash};
    // Simulated time in nanoseconds; every byte is delivered and the output collected at this
    // instant, and tests move it to model waiting.
    qint64 nowNs = 1000;

    // Instant releases each reply once its request is complete, RealTime only after the modelled
    // work time. The reset leaves the bootloader waiting for a sync.
    explicit Board(Stm32Bootloader::TimingMode mode = Stm32Bootloader::TimingMode::Instant)
    {
        bootloader.setTimingMode(mode);
        bootloader.reset();
    }

    // Feeds the bytes one by one at nowNs, then takes only what is due by nowNs; replies still
    // waiting on modelled work stay queued for a later takeOutput. lineSettingMatches false models
    // bytes sent with the wrong parity.
    QByteArray send(const QByteArray &bytes, bool lineSettingMatches = true)
    {
        for (char byte : bytes)
            bootloader.receive(quint8(byte), lineSettingMatches, nowNs);
        return bootloader.takeOutput(nowNs);
    }
};

} // namespace

// Every test builds its own Board, so flash, protection and fault counters never carry over from
// one test function to the next.
class TestStm32Bootloader : public QObject
{
    Q_OBJECT
private slots:
    void protocol_data();
    void protocol();
    void eraseWriteAndReadBack();
    void writeIntoWrittenFlashIsNacked();
    void pageEraseErasesOnlyTheListedPages();
    void bytesWithTheWrongLineSettingAreNotUnderstood();
    void goLeavesTheBootloader();
    void protection_data();
    void protection();
    void protectionCommandsReset();
    void faults_data();
    void faults();
    void faultOccurrencesCountAcrossResets();
    void lateAnswerHoldsBackTheAnswersBehindIt();
    void repliesWaitForTheModelledWork_data();
    void repliesWaitForTheModelledWork();
};

// Each row starts from a fresh, erased board and compares the whole stream. The ACKs before a NACK
// show which stage refused: acks(2) + Nack means sync and command were accepted and the address
// was not.
void TestStm32Bootloader::protocol_data()
{
    QTest::addColumn<QByteArray>("input"); // from reset
    QTest::addColumn<QByteArray>("output");

    // Version 2.2 and the ten commands carried out, as AN3155 lists their codes.
    const QByteArray getReply = QByteArray::fromHex("790A2200010211213143738292"
                                                    "79");
    QTest::newRow("sync") << sync << acks(1);
    QTest::newRow("bytes before the sync are ignored") << QByteArray("\x00\x79\x02\xFD", 4) + sync << acks(1);
    QTest::newRow("get") << sync + command(0x00) << acks(1) + getReply;
    QTest::newRow("get version") << sync + command(0x01) << acks(1) + QByteArray::fromHex("7922000079");
    QTest::newRow("get id") << sync + command(0x02) << acks(1) + getIdReply;
    QTest::newRow("wrong complement") << sync + "\x02\x02" << acks(1) + Nack;
    // After a NACK the parser waits for a command again, so the following Get ID is answered.
    QTest::newRow("next command after a NACK")
        << sync + "\x02\x02" + command(0x02) << acks(1) + Nack + getIdReply;
    // Once synced, a second sync byte is read as a command code, so this pair is refused.
    QTest::newRow("second sync is an unknown command") << sync + sync + "\x80" << acks(1) + Nack;
    QTest::newRow("extended erase, absent on F10x") << sync + command(0x44) << acks(1) + Nack;
    QTest::newRow("write protect, not modelled") << sync + command(0x63) << acks(1) + Nack;

    // A read earns four ACKs (sync, command, address, length) before the data; erased cells read
    // FF.
    QTest::newRow("read erased flash")
        << sync + command(0x11) + addressFrame(Base + 0x10) + readLength(3) << acks(4) + "\xFF\xFF\xFF";
    QTest::newRow("read last flash byte")
        << sync + command(0x11) + addressFrame(Base + 0x1FFFF) + readLength(1) << acks(4) + "\xFF";
    QTest::newRow("read 256 bytes") << sync + command(0x11) + addressFrame(Base) + readLength(256)
                                    << acks(4) + QByteArray(256, char(0xFF));
    // Refused at the address stage, so no length byte is sent or needed.
    QTest::newRow("read from RAM") << sync + command(0x11) + addressFrame(0x20000000) << acks(2) + Nack;
    QByteArray badAddress = addressFrame(Base);
    // Flips the lowest bit of the checksum byte at index 4, leaving the four address bytes intact.
    badAddress[4] = char(badAddress.at(4) ^ 1);
    QTest::newRow("read address checksum wrong") << sync + command(0x11) + badAddress << acks(2) + Nack;
    // The second byte is not the complement of the first, so the refusal comes at the length stage
    // after three ACKs.
    QTest::newRow("read length complement wrong")
        << sync + command(0x11) + addressFrame(Base) + "\x03\x03" << acks(3) + Nack;
    // The address is valid but two bytes from the last flash byte cross the end, so the length is
    // refused.
    QTest::newRow("read past the flash end")
        << sync + command(0x11) + addressFrame(Base + 0x1FFFF) + readLength(2) << acks(3) + Nack;
    // RDP 0xA5 (not read-protected), USER, Data0, Data1, WRP0..3 all erased, each with its complement.
    QTest::newRow("read the option bytes")
        << sync + command(0x11) + addressFrame(0x1FFFF800) + readLength(16)
        << acks(4) + QByteArray::fromHex("A55AFF00FF00FF00FF00FF00FF00FF00");
    // The option bytes span 16 bytes from 0x1FFFF800; two bytes from the sixteenth overrun them.
    QTest::newRow("read past the option bytes")
        << sync + command(0x11) + addressFrame(0x1FFFF80F) + readLength(2) << acks(3) + Nack;

    QTest::newRow("write") << sync + write(Base, "\x01\x02\x03\x04") << acks(4);
    QTest::newRow("write 256 bytes") << sync + write(Base + 0x100, pattern(256, 1)) << acks(4);
    // The bootloader writes whole words.
    QTest::newRow("write 1 byte") << sync + write(Base, "\x01") << acks(3) + Nack;
    QTest::newRow("write 2 bytes") << sync + write(Base, "\x01\x02") << acks(3) + Nack;
    // 255 bytes do not end on a word boundary, so the data is refused after the address ACK, as
    // for one or two bytes.
    QTest::newRow("write 255 bytes") << sync + write(Base, pattern(255, 1)) << acks(3) + Nack;
    QTest::newRow("write address checksum wrong") << sync + command(0x31) + badAddress << acks(2) + Nack;
    // An address the bootloader does not accept for writing is refused at once, before any data.
    QTest::newRow("write address outside flash")
        << sync + command(0x31) + addressFrame(0x08020000) << acks(2) + Nack;
    QByteArray badData = write(Base, "\x01\x02\x03\x04");
    // Flips bit 6 of the trailing XOR, so command and address pass and only the data stage fails.
    badData[badData.size() - 1] = char(badData.back() ^ 0x40);
    QTest::newRow("write data checksum wrong") << sync + badData << acks(3) + Nack;
    // The address lies inside the flash but is not word aligned; the refusal comes only once the
    // data is in.
    QTest::newRow("write to an odd address") << sync + write(Base + 1, "\x01\x02\x03\x04") << acks(3) + Nack;
    // Four bytes from Base + 0x1FFFE run two bytes past the last flash byte.
    QTest::newRow("write past the flash end")
        << sync + write(Base + 0x1FFFE, "\x01\x02\x03\x04") << acks(3) + Nack;

    // Three ACKs: sync, command and the erase argument.
    QTest::newRow("global erase") << sync + globalErase() << acks(3);
    QTest::newRow("global erase code with a wrong checksum")
        << sync + command(0x43) + "\xFF\xFF" << acks(2) + Nack;
    // counted(00 7F) is 01 00 7F 7E: two pages, 0 and 0x7F, the highest page number accepted here.
    QTest::newRow("page erase") << sync + command(0x43) + counted(QByteArray::fromHex("007F")) << acks(3);
    // One page, page 5, but with checksum 04 where 00^05 = 05 is expected.
    QTest::newRow("page list checksum wrong")
        << sync + command(0x43) + QByteArray::fromHex("000504") << acks(2) + Nack;
    // counted("\x80") is 00 80 80; page 0x80 is refused where 0x7F above is taken.
    QTest::newRow("page beyond the flash") << sync + command(0x43) + counted("\x80") << acks(2) + Nack;
}

void TestStm32Bootloader::protocol()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    Board board;
    // Compared as spaced hex so a failure prints readable byte streams.
    QCOMPARE(board.send(input).toHex(' '), output.toHex(' '));
}

// Synced once at the start; later requests carry no sync and so earn one ACK fewer than the
// protocol rows.
void TestStm32Bootloader::eraseWriteAndReadBack()
{
    Board board;
    board.flash.load(pattern(2048, 7)); // old firmware
    QCOMPARE(board.send(sync + globalErase()), acks(3));
    QVERIFY(board.flash.isErased());

    const QByteArray block = pattern(256, 3);
    QCOMPARE(board.send(write(Base, block)), acks(3));
    QCOMPARE(board.send(write(Base + 256, "\x11\x22\x33\x44")), acks(3)); // a short block
    QCOMPARE(board.send(write(Base + 260, "\x55\x66")), acks(2) + Nack);  // not whole words
    // 264 bytes: the 256-byte block, the short block, then four bytes the refused two-byte write
    // left at FF.
    QCOMPARE(board.flash.read(Base, 264), block + "\x11\x22\x33\x44\xFF\xFF\xFF\xFF");

    QCOMPARE(board.send(command(0x11) + addressFrame(Base) + readLength(256)), acks(3) + block);
    // From the block's last byte across the short block into one erased byte: 1 + 4 + 1 = 6 bytes.
    QCOMPARE(board.send(command(0x11) + addressFrame(Base + 255) + readLength(6)),
             acks(3) + block.right(1) + "\x11\x22\x33\x44\xFF");
}

// Programming only goes into erased cells; a write whose range touches programmed cells is refused
// whole and writes nothing.
void TestStm32Bootloader::writeIntoWrittenFlashIsNacked()
{
    Board board;
    QCOMPARE(board.send(sync + write(Base + 0x400, "\x12\x34\x56\x78")), acks(4));
    // Base + 0x402 overlaps the upper half-word of the word written at 0x400.
    QCOMPARE(board.send(write(Base + 0x402, QByteArray(4, 0))), acks(2) + Nack);
    QCOMPARE(board.send(write(Base + 0x3FE, QByteArray(4, 0))), acks(2) + Nack); // overlaps by one half-word
    // Both refused writes left their erased neighbours at FF and the written word unchanged.
    QCOMPARE(board.flash.read(Base + 0x3FE, 8), QByteArray("\xFF\xFF\x12\x34\x56\x78\xFF\xFF"));
    QCOMPARE(board.send(command(0x02)), getIdReply); // the bootloader goes on after the NACK
}

void TestStm32Bootloader::pageEraseErasesOnlyTheListedPages()
{
    Board board;
    // Four pages of 5A; counted("\x01\x03") below encodes 01 01 03 03, pages 1 and 3.
    board.flash.load(QByteArray(4 * Stm32Flash::PageSize, '\x5A'));
    QCOMPARE(board.send(sync + command(0x43) + counted("\x01\x03")), acks(3));
    const QByteArray erasedPage(Stm32Flash::PageSize, char(0xFF));
    const QByteArray keptPage(Stm32Flash::PageSize, '\x5A');
    QCOMPARE(board.flash.read(Base, 4 * Stm32Flash::PageSize), keptPage + erasedPage + keptPage + erasedPage);
}

void TestStm32Bootloader::bytesWithTheWrongLineSettingAreNotUnderstood()
{
    Board board;
    // Without a sync nothing is answered, so the next line still gets its single sync ACK.
    QCOMPARE(board.send(sync, false), QByteArray()); // no sync without even parity
    QCOMPARE(board.send(sync), acks(1));
    // A Get ID sent without parity is dropped whole: it neither answers nor leaves a half command behind.
    QCOMPARE(board.send(command(0x02), false), QByteArray());
    QCOMPARE(board.send(command(0x02)), getIdReply);
    // A byte lost inside a frame leaves the frame waiting for its missing byte.
    QCOMPARE(board.send(command(0x31) + addressFrame(Base).left(2)), acks(1));
    // The third address byte, sent with the wrong setting, is dropped and not counted.
    QCOMPARE(board.send(addressFrame(Base).mid(2, 1), false), QByteArray());
    // Bytes 2 to 4 complete the frame as if the dropped byte had never been sent, and the address
    // is ACKed.
    QCOMPARE(board.send(addressFrame(Base).mid(2)), acks(1));
    // Four data bytes: count byte 03, the items and their XOR, then the data ACK.
    QCOMPARE(board.send(counted("\xAB\xCD\xEF\x01")), acks(1));
    QCOMPARE(board.flash.read(Base, 4), QByteArray("\xAB\xCD\xEF\x01"));
}

void TestStm32Bootloader::goLeavesTheBootloader()
{
    Board board;
    // An address in RAM is refused after the command's ACK, so no jump happens.
    QCOMPARE(board.send(sync + command(0x21) + addressFrame(0x20000000)), acks(2) + Nack);
    QVERIFY(!board.bootloader.hasJumped());
    // No sync needed here: the bootloader is still synced, so command and address earn two ACKs.
    QCOMPARE(board.send(command(0x21) + addressFrame(Base + 0x100)), acks(2));
    QVERIFY(board.bootloader.hasJumped());
    QCOMPARE(board.bootloader.jumpAddress(), Base + 0x100);
    QCOMPARE(board.send(sync + command(0x02)), QByteArray()); // the firmware runs now

    // A reset brings the bootloader back, waiting for a fresh sync.
    board.bootloader.reset();
    QVERIFY(!board.bootloader.hasJumped());
    QCOMPARE(board.send(sync), acks(1));
}

void TestStm32Bootloader::protection_data()
{
    QTest::addColumn<Stm32Protection>("before");
    QTest::addColumn<QByteArray>("input"); // from reset
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<Stm32Protection>("after");
    QTest::addColumn<bool>("flashKept"); // the old firmware is still there

    const Stm32Protection none;
    Stm32Protection readProtected;
    readProtected.readProtected = true;
    Stm32Protection units1And9; // 0x08001000-0x08001FFF and 0x08009000-0x08009FFF
    // Bit n protects the 4 KiB unit n, so bits 1 and 9 cover the two ranges above.
    units1And9.writeProtectedUnits = (1u << 1) | (1u << 9);
    Stm32Protection both = units1And9;
    both.readProtected = true;
    const QByteArray word("\xA5\xA5\xA5\xA5"); // written behind the old firmware, over erased cells
    // The protection commands as AN3155 gives them, code and complement.
    const QByteArray readoutUnprotect = QByteArray::fromHex("926D");
    const QByteArray readoutProtect = QByteArray::fromHex("827D");
    const QByteArray writeUnprotect = QByteArray::fromHex("738C");

    // Read protection: every command that reads, writes, erases or starts the flash, or changes the
    // protection but Readout Unprotect, is refused after its complement; the rest answer as usual.
    QTest::newRow("read-protected: Read Memory")
        << readProtected << sync + command(0x11) << acks(1) + Nack << readProtected << true;
    // The Get ID sent after the refused write is still answered: a refusal leaves the bootloader
    // waiting for its next command.
    QTest::newRow("read-protected: Write Memory") << readProtected << sync + command(0x31) + command(0x02)
                                                  << acks(1) + Nack + getIdReply << readProtected << true;
    QTest::newRow("read-protected: Erase")
        << readProtected << sync + command(0x43) << acks(1) + Nack << readProtected << true;
    QTest::newRow("read-protected: Go")
        << readProtected << sync + command(0x21) << acks(1) + Nack << readProtected << true;
    // Starts from both kinds so the row shows the write protection also survives the refused Write
    // Unprotect.
    QTest::newRow("read-protected: Write Unprotect")
        << both << sync + writeUnprotect << acks(1) + Nack << both << true;
    QTest::newRow("read-protected: Readout Protect")
        << readProtected << sync + readoutProtect << acks(1) + Nack << readProtected << true;
    QTest::newRow("read-protected: Get")
        << readProtected << sync + command(0x02) << acks(1) + getIdReply << readProtected << true;

    // Each protection command is ACKed twice and then leaves the bootloader: the Get ID goes unheard.
    QTest::newRow("Readout Unprotect erases the flash")
        << readProtected << sync + readoutUnprotect + command(0x02) << acks(3) << none << false;
    // Readout Unprotect clears only read protection: units 1 and 9 stay set while the flash is
    // erased.
    QTest::newRow("Readout Unprotect keeps the write protection")
        << both << sync + readoutUnprotect << acks(3) << units1And9 << false;
    QTest::newRow("Readout Unprotect of an unprotected part still erases")
        << none << sync + readoutUnprotect << acks(3) << none << false;
    QTest::newRow("Readout Protect") << none << sync + readoutProtect + command(0x02) << acks(3)
                                     << readProtected << true;
    QTest::newRow("Write Unprotect") << units1And9 << sync + writeUnprotect + command(0x02) << acks(3) << none
                                     << true;

    // Write protection works per 4 KiB unit.
    QTest::newRow("write-protected: option bytes")
        << units1And9 << sync + command(0x11) + addressFrame(0x1FFFF808) + readLength(4)
        << acks(4) + QByteArray::fromHex("FD02FD02") << units1And9 << true;
    // Base + 0x9FFC to 0x9FFF lies in unit 9, so the data is refused after three ACKs.
    QTest::newRow("write-protected: data into a protected unit")
        << units1And9 << sync + write(Base + 0x9FFC, word) << acks(3) + Nack << units1And9 << true;
    // Base + 0xA000 starts unit 10, which is not protected, so the word is written.
    QTest::newRow("write-protected: data beside it")
        << units1And9 << sync + write(Base + 0xA000, word) << acks(4) << units1And9 << true;
    // With any unit protected the global erase is refused at its argument.
    QTest::newRow("write-protected: global erase")
        << units1And9 << sync + globalErase() << acks(2) + Nack << units1And9 << true;
    QTest::newRow("write-protected: page erase in a protected unit")
        << units1And9 << sync + command(0x43) + counted(QByteArray::fromHex("0204")) << acks(2) + Nack
        << units1And9 << true;
}

// The flash holds an old firmware in its first 16 KiB.
void TestStm32Bootloader::protection()
{
    QFETCH(Stm32Protection, before);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    QFETCH(bool, flashKept);
    Board board;
    // 16 KiB of 5A fills units 0 to 3, protected unit 1 among them.
    const QByteArray oldFirmware(16 * 1024, '\x5A');
    board.flash.load(oldFirmware);
    // Set before any byte, so the bootloader sees the protection from its first command.
    board.flash.setProtection(before);
    QCOMPARE(board.send(input).toHex(' '), output.toHex(' '));
    // QTEST compares against the "after" column without a separate QFETCH.
    QTEST(board.flash.protection(), "after");
    const QByteArray firmwareArea = board.flash.read(Base, oldFirmware.size());
    QCOMPARE(firmwareArea == oldFirmware, flashKept);
    // A row that loses the firmware must have erased the whole flash, not just the first 16 KiB.
    if (!flashKept)
        QVERIFY(board.flash.isErased());
}

// The chip resets once the second ACK is out, in real time only when the option bytes are written.
void TestStm32Bootloader::protectionCommandsReset()
{
    // RealTime, so the delay before the second ACK can be measured.
    Board board(Stm32Bootloader::TimingMode::RealTime);
    Stm32Protection readProtected;
    readProtected.readProtected = true;
    board.flash.setProtection(readProtected);
    // Only the sync ACK and the first protection ACK are out; the second waits for the work.
    QCOMPARE(board.send(sync + QByteArray::fromHex("926D")), acks(2));
    QVERIFY(board.bootloader.resetRequested());
    // The second ACK is due after a mass erase plus the option-byte write, counted from the moment
    // the command came in.
    QCOMPARE(board.bootloader.nextOutputNs(),
             board.nowNs + Stm32Bootloader::MassEraseNs + Stm32Bootloader::OptionBytesWriteNs);
    // Taken exactly at that time, the second ACK comes out alone.
    QCOMPARE(board.bootloader.takeOutput(board.bootloader.nextOutputNs()), acks(1));
    // Once it has asked for a reset the chip answers nothing until reset() is called.
    QCOMPARE(board.send(sync + command(0x02)), QByteArray());

    board.bootloader.reset(); // restarted into the bootloader
    QVERIFY(!board.bootloader.resetRequested());
    // The read now succeeds, since read protection is gone, and returns FF because the unprotect
    // erased the flash.
    QCOMPARE(board.send(sync + command(0x11) + addressFrame(Base) + readLength(4)),
             acks(4) + QByteArray(4, char(0xFF)));
}

void TestStm32Bootloader::faults_data()
{
    QTest::addColumn<Faults>("faults");
    QTest::addColumn<QByteArray>("input"); // from reset
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("flashBefore"); // the first flash bytes before and after
    QTest::addColumn<QByteArray>("flashAfter");

    const QByteArray erased(4, char(0xFF));
    const QByteArray oldFirmware(4, '\x5A');
    const QByteArray word("\x01\x02\x03\x04");
    // Builds a script of one rule. Occurrence counts that step's appearances from 1, and 0 means
    // every one; garbage holds extra or replacement bytes and byteIndex picks a byte within the
    // answer.
    auto rule = [](Step step, int occurrence, Reaction reaction, const QByteArray &garbage = QByteArray(),
                   int byteIndex = 0) {
        Faults faults;
        faults.rules.append({step, occurrence, reaction, garbage, byteIndex});
        return faults;
    };

    // Occurrence 0: both syncs go unanswered, so the Get ID, sent to an unsynced bootloader, gets
    // nothing either.
    QTest::newRow("no answer to sync") << rule(Step::Sync, 0, Reaction::Silence)
                                       << sync + sync + command(0x02) << QByteArray() << erased << erased;
    QTest::newRow("NACK to the first sync")
        << rule(Step::Sync, 1, Reaction::Nack) << sync + sync << Nack + acks(1) << erased << erased;
    // No rule needed: productId alone changes the ID in the Get ID answer.
    Faults otherProduct;
    otherProduct.productId = 0x0414;
    QTest::newRow("other product ID") << otherProduct << sync + command(0x02)
                                      << acks(1) + QByteArray::fromHex("79010414") + Ack << erased << erased;
    QTest::newRow("garbage before the sync ACK")
        << rule(Step::Sync, 1, Reaction::GarbageBefore, QByteArray::fromHex("00F079")) << sync
        << QByteArray("\x00\xF0\x79\x79", 4) << erased << erased;
    QTest::newRow("garbage before the Get ID reply")
        << rule(Step::GetId, 0, Reaction::GarbageBefore, "\x1F\x55") << sync + command(0x02)
        << acks(1) + "\x1F\x55" + getIdReply << erased << erased;
    // acks(4) + Nack: the sync and the first write's three ACKs, then the second command is
    // refused, so only the first word is programmed.
    QTest::newRow("NACK to the 2nd Write Memory command")
        << rule(Step::WriteCommand, 2, Reaction::Nack) << sync + write(Base, word) + command(0x31)
        << acks(4) + Nack << erased << word + erased;
    QTest::newRow("NACK to the 1st address")
        << rule(Step::WriteAddress, 1, Reaction::Nack) << sync + command(0x31) + addressFrame(Base)
        << acks(2) + Nack << erased << erased;
    // acks(6) + Nack: the sync, three for the first write, the second's command and address, then
    // its data is refused.
    QTest::newRow("NACK to the 2nd data block")
        << rule(Step::WriteData, 2, Reaction::Nack)
        << sync + write(Base, word) + write(Base + 4, "\x05\x06\x07\x08") << acks(6) + Nack << erased
        << word + erased;
    // Silent at the block: no answer, nothing written, and the bootloader waits for the next command.
    QTest::newRow("silence at the 1st data block")
        << rule(Step::WriteData, 1, Reaction::Silence) << sync + write(Base, word) + command(0x02)
        << acks(3) + getIdReply << erased << erased;
    // Both Write Memory commands go unanswered without starting a write, so the next bytes are
    // read as the Get ID.
    QTest::newRow("silence at every Write Memory command")
        << rule(Step::WriteCommand, 0, Reaction::Silence)
        << sync + command(0x31) + command(0x31) + command(0x02) << acks(1) + getIdReply << erased << erased;
    // The refused erase leaves the 5A cells, so the write after it is refused as well: two ACKs
    // and a NACK again.
    QTest::newRow("NACK to the global erase")
        << rule(Step::EraseList, 1, Reaction::Nack) << sync + globalErase() + write(Base, word)
        << acks(2) + Nack + acks(2) + Nack << oldFirmware << oldFirmware;
    // As on a write-protected page: the block is acknowledged and the cells keep what they held.
    QTest::newRow("2nd data block acknowledged, not programmed")
        << rule(Step::WriteData, 2, Reaction::AckOnly)
        << sync + write(Base, word) + write(Base + 4, "\x05\x06\x07\x08") << acks(7) << erased
        << word + erased;
    // The host hears the full three ACKs, yet the flash keeps its old bytes.
    QTest::newRow("global erase acknowledged, not done")
        << rule(Step::EraseList, 1, Reaction::AckOnly) << sync + globalErase() << acks(3) << oldFirmware
        << oldFirmware;
    QTest::newRow("NACK to the erase command")
        << rule(Step::EraseCommand, 1, Reaction::Nack) << sync + command(0x43) << acks(1) + Nack
        << oldFirmware << oldFirmware;

    // A noisy line to the host changes what the host hears, not what the bootloader does.
    QTest::newRow("surplus ACK after the erase command")
        << rule(Step::EraseCommand, 1, Reaction::GarbageAfter, "\x79") << sync + globalErase() << acks(4)
        << oldFirmware << erased;
    // The 5A cells make the bootloader NACK the data; that NACK is lost, so the host hears only
    // three ACKs.
    QTest::newRow("NACK of the data block lost")
        << rule(Step::WriteData, 1, Reaction::AnswerByteLost) << sync + write(Base, word) << acks(3)
        << oldFirmware << oldFirmware;
    // byteIndex counts from 0 within the Get ID answer, so index 3 drops the fourth byte of
    // getIdReply from the stream.
    QTest::newRow("Get ID reply: the ID's low byte lost")
        << rule(Step::GetId, 1, Reaction::AnswerByteLost, QByteArray(), 3) << sync + command(0x02)
        << acks(1) + QByteArray::fromHex("79010479") << erased << erased;
    // Without a byteIndex the first byte of the answer is the one repeated: one extra ACK in
    // front.
    QTest::newRow("Get ID reply: its first ACK duplicated")
        << rule(Step::GetId, 1, Reaction::AnswerByteDuplicated) << sync + command(0x02)
        << acks(2) + getIdReply << erased << erased;
    // The replacement byte takes the data ACK's place in the stream while the word is still
    // programmed.
    QTest::newRow("ACK of the data block heard as a NACK")
        << rule(Step::WriteData, 1, Reaction::AnswerByteReplaced, "\x1F") << sync + write(Base, word)
        << acks(3) + Nack << erased << word;
    // The sync answer is one byte long, so index 1 matches nothing and the stream stays as it was.
    QTest::newRow("byte index past the answer")
        << rule(Step::Sync, 1, Reaction::AnswerByteLost, QByteArray(), 1) << sync << acks(1) << erased
        << erased;
    // A protection command's two ACKs are one answer: the second, sent once the option bytes are written,
    // can be lost or garbled as well as the first, and garbage after the answer follows both.
    QTest::newRow("Write Unprotect: second ACK lost")
        << rule(Step::WriteUnprotect, 1, Reaction::AnswerByteLost, QByteArray(), 1) << sync + command(0x73)
        << acks(2) << oldFirmware << oldFirmware;
    // Index 1 is the second ACK of the protection command's answer.
    QTest::newRow("Readout Protect: second ACK heard as a NACK")
        << rule(Step::ReadoutProtect, 1, Reaction::AnswerByteReplaced, "\x1F", 1) << sync + command(0x82)
        << acks(2) + Nack << oldFirmware << oldFirmware;
    QTest::newRow("Write Unprotect: garbage after both ACKs")
        << rule(Step::WriteUnprotect, 1, Reaction::GarbageAfter, "\x55") << sync + command(0x73)
        << acks(3) + "\x55" << oldFirmware << oldFirmware;
    // acks(4): the sync, both protection ACKs and a copy of the second.
    QTest::newRow("Write Unprotect: second ACK duplicated")
        << rule(Step::WriteUnprotect, 1, Reaction::AnswerByteDuplicated, QByteArray(), 1)
        << sync + command(0x73) << acks(4) << oldFirmware << oldFirmware;
}

void TestStm32Bootloader::faults()
{
    QFETCH(Faults, faults);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, flashBefore);
    QFETCH(QByteArray, flashAfter);
    Board board;
    board.flash.load(flashBefore);
    // Set before any byte is sent, so occurrence counts start at the first sync.
    board.bootloader.setFaults(faults);
    QCOMPARE(board.send(input).toHex(' '), output.toHex(' '));
    // Only the first flashAfter.size() bytes are compared; the rest of the flash is not checked
    // here.
    QCOMPARE(board.flash.read(Base, flashAfter.size()), flashAfter);
}

void TestStm32Bootloader::faultOccurrencesCountAcrossResets()
{
    Board board;
    Faults faults;
    // Silence for the first and second syncs. The counts keep running across reset(), so after two
    // resets the third sync is answered.
    faults.rules = {{Step::Sync, 1, Reaction::Silence, {}}, {Step::Sync, 2, Reaction::Silence, {}}};
    board.bootloader.setFaults(faults);
    QCOMPARE(board.send(sync), QByteArray());
    board.bootloader.reset();
    QCOMPARE(board.send(sync), QByteArray());
    board.bootloader.reset();
    QCOMPARE(board.send(sync), acks(1)); // the third reset answers

    // Setting the script again restarts its counts, so the next sync is its first occurrence and
    // is silenced.
    board.bootloader.setFaults(faults); // a new script counts from the start again
    board.bootloader.reset();
    QCOMPARE(board.send(sync), QByteArray());
}

void TestStm32Bootloader::lateAnswerHoldsBackTheAnswersBehindIt()
{
    constexpr qint64 delayNs = 5'000'000;
    Board board;
    Faults faults;
    // The field after byteIndex is the delay the late answer waits.
    faults.rules = {{Step::GetId, 1, Reaction::AnswerLate, {}, 0, delayNs}};
    board.bootloader.setFaults(faults);
    QCOMPARE(board.send(sync), acks(1));
    // The second Get ID's answer queues behind the late first one, so nothing is out at nowNs.
    QCOMPARE(board.send(command(0x02) + command(0x02)), QByteArray());
    // The first answer is due exactly delayNs after its request.
    QCOMPARE(board.bootloader.nextOutputNs(), board.nowNs + delayNs);
    QCOMPARE(board.bootloader.takeOutput(board.nowNs + delayNs - 1), QByteArray());
    // Both answers come out together once the delay has passed.
    QCOMPARE(board.bootloader.takeOutput(board.nowNs + delayNs), getIdReply + getIdReply);

    // A reset silences what the chip had not sent yet.
    QCOMPARE(board.send(command(0x02)), getIdReply);
    // A fresh script restarts the count, so this Get ID is first again and late.
    board.bootloader.setFaults(faults);
    QCOMPARE(board.send(command(0x02)), QByteArray());
    board.bootloader.reset();
    // The reset dropped the queued late answer, so it never arrives even after the delay.
    QCOMPARE(board.bootloader.takeOutput(board.nowNs + delayNs), QByteArray());
}

void TestStm32Bootloader::repliesWaitForTheModelledWork_data()
{
    QTest::addColumn<QByteArray>("request");    // after sync
    QTest::addColumn<QByteArray>("earlyReply"); // ready as soon as the request is in
    QTest::addColumn<QByteArray>("lateReply");  // ready when the work is done
    QTest::addColumn<qint64>("workNs");

    const qint64 halfWord = Stm32Bootloader::HalfWordProgramNs;
    QTest::newRow("global erase") << globalErase() << acks(1) << acks(1) << Stm32Bootloader::MassEraseNs;
    QTest::newRow("three pages") << command(0x43) + counted(QByteArray::fromHex("000102")) << acks(1)
                                 << acks(1) << 3 * Stm32Bootloader::PageEraseNs;
    // 256 bytes are 128 half-words; command and address are ACKed at once, the data ACK only after
    // the programming.
    QTest::newRow("256-byte block") << write(Base, pattern(256, 1)) << acks(2) << acks(1) << 128 * halfWord;
    QTest::newRow("4-byte block") << write(Base, "\x01\x02\x03\x04") << acks(2) << acks(1) << 2 * halfWord;
    // The Get ID answer needs no work of its own but still waits behind the erase's ACK.
    QTest::newRow("Get ID queues behind an erase")
        << globalErase() + command(0x02) << acks(1) << acks(1) + getIdReply << Stm32Bootloader::MassEraseNs;
}

void TestStm32Bootloader::repliesWaitForTheModelledWork()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, earlyReply);
    QFETCH(QByteArray, lateReply);
    QFETCH(qint64, workNs);

    Board realTime(Stm32Bootloader::TimingMode::RealTime);
    QCOMPARE(realTime.send(sync), acks(1));
    // The clock jumps so the work time is measured from the request, not from the sync.
    realTime.nowNs = 5'000'000'000;
    QCOMPARE(realTime.send(request), earlyReply);
    QCOMPARE(realTime.bootloader.nextOutputNs(), realTime.nowNs + workNs);
    QCOMPARE(realTime.bootloader.takeOutput(realTime.nowNs + workNs - 1), QByteArray());
    QCOMPARE(realTime.bootloader.takeOutput(realTime.nowNs + workNs), lateReply);
    // -1 once nothing is left pending.
    QCOMPARE(realTime.bootloader.nextOutputNs(), qint64(-1));

    Board instant(Stm32Bootloader::TimingMode::Instant);
    // Instant mode delivers the early and late replies together right after the request.
    QCOMPARE(instant.send(sync + request), acks(1) + earlyReply + lateReply);
}

QTEST_GUILESS_MAIN(TestStm32Bootloader)
#include "tst_stm32bootloader.moc"
