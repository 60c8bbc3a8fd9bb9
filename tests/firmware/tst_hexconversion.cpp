// Intel HEX conversion: record handling, placement by address, refusals, reuse of the image file, and
// mutated files checked against an independent reading of the format.
#include "firmware/HexFileCheck.h"
#include "firmware/IntelHexConverter.h"
#include "firmware/IntelHexWriter.h"
#include "tests/support/Fifo.h"

#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <future>

namespace {

// Collects every message the converter logs while a test runs; init empties it and installs
// captureLog, so conversion rows can look for an expected message among all lines of one run.
QStringList logLines;

void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logLines.append(message);
}

// Builds one complete record line (start code, count, address, type, data and checksum) without a
// line end; hexText adds the line ends.
QByteArray record(quint8 type, quint16 address, const QByteArray &data)
{
    return hexRecordLine(type, address, data);
}

QByteArray dataRecord(quint16 address, const QByteArray &data)
{
    return record(0x00, address, data);
}

QByteArray word(quint16 value)
{
    // Big-endian: word(0x0800) gives the two bytes 0x08, 0x00, which is the order the address
    // records carry their value in.
    return QByteArray(1, char(value >> 8)) + char(value & 0xFF);
}

QByteArray linearAddress(quint16 upper)
{
    // Extended linear address record: the Oracle takes its value as the upper 16 bits, so
    // linearAddress(0x0800) puts offset 0 of later data records at 0x08000000.
    return record(0x04, 0, word(upper));
}

QByteArray segmentAddress(quint16 segment)
{
    // Extended segment address record: the Oracle shifts its value left by four, so
    // segmentAddress(0x1000) gives base 0x10000, and data offsets wrap within 64 KiB of that base.
    return record(0x02, 0, word(segment));
}

// Count 0, address 0, type 01; the byte sum 0x01 needs the checksum 0xFF to come to zero.
const QByteArray endOfFile = ":00000001FF";

// Deterministic, seed-dependent filler, so that records of different seeds differ and a misplaced
// byte shows. For example, bytes(3, 1) gives 37, 48, 59 (0x25, 0x30, 0x3B).
QByteArray bytes(int count, int seed)
{
    QByteArray data;
    for (int i = 0; i < count; ++i)
        data.append(char((seed * 37 + i * 11) & 0xFF));
    return data;
}

// Flash gaps read as 0xFF in the image, so expected images pad holes with this.
QByteArray erased(int count)
{
    return QByteArray(count, char(0xFF));
}

// Every line, the last included, gets the line end; rows that need a final line without one append
// it after the call.
QByteArray hexText(const QList<QByteArray> &lines, const QByteArray &lineEnd = "\r\n")
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + lineEnd;
    return text;
}

// Reads a HEX text the way the format defines it, independently of the converter: not valid when a
// record before the end-of-file record is malformed, has a bad checksum, lies outside the flash window
// or overlaps another; otherwise the image those records make.
struct Oracle
{
    // Set only when the whole text is read without a refusal; each early return leaves it false
    // and the image empty.
    bool valid = false;
    // Runs from the window base to the highest byte written, with unwritten bytes 0xFF; empty when
    // the text has no data records.
    QByteArray image;

    static int digit(char c)
    {
        // Lower and upper case both map onto 0 to 15 through the modulo: 'a' at index 10 and 'A'
        // at index 26 both give 10; any other character gives -1.
        const int index = QByteArray("0123456789abcdef0123456789ABCDEF").indexOf(c);
        return index < 0 ? -1 : index % 16;
    }

    explicit Oracle(const QByteArray &text)
    {
        // Splitting on '\n' leaves an empty last item when the text ends with a line end; only
        // that one is dropped, so a blank line before the end-of-file record still fails the
        // length test below.
        QList<QByteArray> lines = text.split('\n');
        if (text.endsWith('\n'))
            lines.removeLast();
        QMap<quint32, char> cells;
        quint32 base = 0;
        bool segmented = false;
        for (QByteArray line : qAsConst(lines)) {
            if (line.endsWith('\r'))
                line.chop(1);
            // Eleven characters is the shortest record: ':' plus two digits each for count and
            // type and checksum, and four for the address. The digits after ':' must pair up.
            if (line.size() < 11 || line.at(0) != ':' || (line.size() - 1) % 2 != 0)
                return;
            QByteArray fields;
            for (int i = 1; i < line.size(); i += 2) {
                const int high = digit(line.at(i));
                const int low = digit(line.at(i + 1));
                if (high < 0 || low < 0)
                    return;
                fields.append(char(high * 16 + low));
            }
            const int count = quint8(fields.at(0));
            // A record holds its count byte, two address bytes, the type byte, the data and a
            // checksum byte, hence count + 5.
            if (fields.size() != count + 5)
                return;
            // The checksum is chosen so that all bytes of the record, checksum included, sum to
            // zero modulo 256.
            quint8 sum = 0;
            for (char byte : qAsConst(fields))
                sum += quint8(byte);
            if (sum != 0)
                return;
            const quint16 offset = quint16(quint8(fields.at(1)) << 8 | quint8(fields.at(2)));
            const quint8 type = quint8(fields.at(3));
            const QByteArray data = fields.mid(4, count);
            // The end-of-file record has passed the checksum test above before reading stops;
            // anything after it is never looked at.
            if (type == 0x01)
                break;
            // Address records must carry exactly two bytes. The latest one sets the base, so a
            // linear record after a segment record replaces it.
            if (type == 0x02 || type == 0x04) {
                if (count != 2)
                    return;
                const quint32 value = quint32(quint8(data.at(0))) << 8 | quint8(data.at(1));
                segmented = type == 0x02;
                base = segmented ? value << 4 : value << 16;
            } else if (type == 0x00) {
                for (int i = 0; i < count; ++i) {
                    // Segmented offsets wrap at 64 KiB within the segment, while linear offsets
                    // run on past 0xFFFF into the next 64 KiB. Types other than 00, 01, 02 and 04,
                    // such as the start address record 05, add nothing.
                    const quint32 address =
                        segmented ? base + ((offset + quint32(i)) & 0xFFFF) : base + offset + quint32(i);
                    // Any byte outside 0x08000000 to 0x080FFFFF, or any byte already written by an
                    // earlier record, makes the whole file invalid.
                    if (address < 0x08000000 || address > 0x080FFFFF || cells.contains(address))
                        return;
                    cells.insert(address, data.at(i));
                }
            }
        }
        if (!cells.isEmpty()) {
            // The image length is the highest address minus the base, plus one. A single byte at
            // 0x080FFFFF gives 0x100000 bytes.
            image = erased(int(cells.lastKey() - 0x08000000) + 1);
            for (auto cell = cells.cbegin(); cell != cells.cend(); ++cell)
                image[int(cell.key() - 0x08000000)] = cell.value();
        }
        valid = true;
    }
};

} // namespace

class TestHexConversion : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void conversion_data();
    void conversion();
    void hexText2ByteArray_data();
    void hexText2ByteArray();
    void reusesTheImageFile();
    void failuresBeforeTheRecordsLeaveTheImageAlone_data();
    void failuresBeforeTheRecordsLeaveTheImageAlone();
    void imageFileThatCannotBeOpened();
    void mutatedFilesPassOnlyWhenValid();
    void builtInFirmware_data();
    void builtInFirmware();
    void anyRecordLength_data();
    void anyRecordLength();
    void windowTellsOfLongRecords();
    void agreesWithPythonIntelhex();

private:
    // Writes text into the shared temporary folder and returns its path, or an empty string if the
    // file cannot be opened or is not written in full.
    QString writeHexFile(const QByteArray &text, const QString &name = QStringLiteral("in.hex"));

    // One folder for the whole test object; rows that keep the default name overwrite the same
    // file.
    QTemporaryDir m_Dir;
    // Whatever handler was active before init, put back by cleanup so captureLog does not outlive
    // a test function.
    QtMessageHandler m_PreviousHandler = nullptr;
};

// Qt Test runs this before every test function, so each starts with an empty log and its own
// capture.
void TestHexConversion::init()
{
    QVERIFY(m_Dir.isValid());
    logLines.clear();
    m_PreviousHandler = qInstallMessageHandler(captureLog);
}

void TestHexConversion::cleanup()
{
    qInstallMessageHandler(m_PreviousHandler);
}

QString TestHexConversion::writeHexFile(const QByteArray &text, const QString &name)
{
    const QString path = m_Dir.filePath(name);
    QFile file(path);
    // Truncate matters because rows reuse the same file name: a shorter text must not keep the
    // tail of the previous one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return QString();
    return path;
}

void TestHexConversion::conversion_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("image"); // expected image when the result is 1
    QTest::addColumn<QString>("logLine");  // part of an expected log line, if any

    // Three 16-byte records at 0x08000000, 0x08000010 and 0x08000020 with no gaps, so the expected
    // image is just a + b + c.
    const QByteArray a = bytes(16, 1), b = bytes(16, 2), c = bytes(16, 3);
    const QList<QByteArray> threeRecords = {linearAddress(0x0800),
                                            dataRecord(0x0000, a),
                                            dataRecord(0x0010, b),
                                            dataRecord(0x0020, c),
                                            record(0x05, 0, QByteArray::fromHex("080000ED")),
                                            endOfFile};

    QTest::newRow("16-byte records, CR LF") << hexText(threeRecords) << 1 << a + b + c << "BinFileSize 0 kB";
    QTest::newRow("LF line ends") << hexText(threeRecords, "\n") << 1 << a + b + c << "HexFileSize: 0 kB";
    QTest::newRow("lower-case digits") << hexText(threeRecords).toLower() << 1 << a + b + c << "";
    // A file that ends without an end-of-file record is still accepted once its records are read.
    QTest::newRow("no end-of-file record") << hexText(threeRecords.mid(0, 4)) << 1 << a + b + c << "";
    QTest::newRow("blank lines and text after the end") << hexText(threeRecords) + "\r\n\r\nnot a record\r\n"
                                                        << 1 << a + b + c << "";
    QTest::newRow("no data records") << hexText({linearAddress(0x0800),
                                                 record(0x05, 0, QByteArray::fromHex("080000ED")), endOfFile})
                                     << 1 << QByteArray() << "BinFileSize 0 kB";
    // Eighteen data bytes make a line of 11 + 36 = 47 characters, and CR LF brings it to 49.
    QTest::newRow("18 data bytes with CR LF fit")
        << hexText({linearAddress(0x0800), dataRecord(0, bytes(18, 4)), endOfFile}) << 1 << bytes(18, 4)
        << "";

    // These are refused with -3 before any record is placed. A file of one or two lines, or whose
    // third line is no record, is not taken as a HEX file.
    QTest::newRow("one line") << hexText({endOfFile}) << -3 << QByteArray() << "";
    QTest::newRow("two lines") << hexText({linearAddress(0x0800), endOfFile}) << -3 << QByteArray() << "";
    QTest::newRow("third line is no record")
        << hexText({linearAddress(0x0800), dataRecord(0, a), "x", endOfFile}) << -3 << QByteArray() << "";

    QTest::newRow("32-byte records") << hexText({linearAddress(0x0800), dataRecord(0, bytes(32, 1)),
                                                 dataRecord(32, bytes(32, 2)), endOfFile})
                                     << -5 << QByteArray() << "Line too long in line 2";
    // A record of 19 data bytes fills the 49 characters that one read delivers, so its line end (or
    // whatever else stands on its line) is left for the next read.
    const QByteArray longest = dataRecord(0, bytes(19, 4));
    QTest::newRow("19 data bytes: line end cut off, CR LF")
        << hexText({linearAddress(0x0800), longest, dataRecord(19, a), endOfFile}) << -5 << QByteArray()
        << "Line too long in line 2";
    QTest::newRow("19 data bytes: line end cut off, LF")
        << hexText({linearAddress(0x0800), longest, dataRecord(19, a), endOfFile}, "\n") << -5 << QByteArray()
        << "Line too long in line 2";
    QTest::newRow("19 data bytes, then a second record on the same line, CR LF")
        << hexText({linearAddress(0x0800), longest + dataRecord(19, a), endOfFile}) << -5 << QByteArray()
        << "Line too long in line 2";
    QTest::newRow("19 data bytes, then a second record on the same line, LF")
        << hexText({linearAddress(0x0800), longest + dataRecord(19, a), endOfFile}, "\n") << -5
        << QByteArray() << "Line too long in line 2";
    QTest::newRow("19 data bytes, then text on the same line")
        << hexText({linearAddress(0x0800), longest + "  ; checked", endOfFile}) << -5 << QByteArray()
        << "Line too long in line 2";
    // Only the last line may end without a line end after 19 bytes. The image runs from 0 to 0x2F:
    // 19 bytes, 13 erased bytes up to 0x20, then a.
    QTest::newRow("19 data bytes as the last line, without line end")
        << hexText({linearAddress(0x0800), dataRecord(0x20, a)}) + dataRecord(0, bytes(19, 4)) << 1
        << bytes(19, 4) + erased(13) + a << "";
    // A blank line before the end-of-file record is refused, unlike blank lines after it in the
    // row above.
    QTest::newRow("blank line between records")
        << hexText(
               {linearAddress(0x0800), dataRecord(0, a), dataRecord(16, b), "", dataRecord(32, c), endOfFile})
        << -5 << QByteArray() << "Startcode missing";
    // chopped(2) drops the two checksum digits, so the record is two characters shorter than its
    // count asks for.
    QTest::newRow("checksum missing")
        << hexText({linearAddress(0x0800), dataRecord(0, a), dataRecord(16, b).chopped(2), endOfFile}) << -5
        << QByteArray() << "Record too short in line 3";
    QTest::newRow("data characters missing")
        << hexText({linearAddress(0x0800), dataRecord(0, a), dataRecord(16, b).left(20), endOfFile}) << -5
        << QByteArray() << "Record too short in line 3";
    QByteArray badDigit = dataRecord(0, QByteArray(4, '\0'));
    // Position 10 is the low digit of the first data byte, just after ":04000000".
    badDigit[10] = 'G'; // "0G" would read as 0 and still match the checksum
    QTest::newRow("non-hex digit") << hexText({linearAddress(0x0800), badDigit, dataRecord(4, a), endOfFile})
                                   << -5 << QByteArray() << "Invalid hex digit in line 2";
    QTest::newRow("text after the checksum")
        << hexText({linearAddress(0x0800), dataRecord(0, a) + "00", dataRecord(16, b), endOfFile}) << -5
        << QByteArray() << "Characters after the checksum in line 2";
    QTest::newRow("address record of three bytes")
        << hexText({record(0x04, 0, QByteArray::fromHex("080000")), dataRecord(0, a), endOfFile}) << -5
        << QByteArray() << "Address record malformed in line 1";

    QByteArray offByOne = dataRecord(0x0010, b);
    // The correct checksum is read back from the record's last two digits; one is added (wrapping
    // 0xFF to 0x00 in both places), and the result is written back in upper case. The expected log
    // line names both values.
    const quint8 rightChecksum = quint8(QByteArray::fromHex(offByOne.right(2)).at(0));
    offByOne.replace(offByOne.size() - 2, 2, QByteArray(1, char(rightChecksum + 1)).toHex().toUpper());
    QTest::newRow("checksum off by one")
        << hexText({linearAddress(0x0800), dataRecord(0, a), offByOne, endOfFile}) << -6 << QByteArray()
        << QString::asprintf("Wrong Checksum CAL: 0x%02x DataRead 0x%02x missing", rightChecksum,
                             quint8(rightChecksum + 1));
    // The end-of-file record is checksummed too: 0x01 + 0xFE leaves 0xFF, not zero, and the log
    // reports the computed 0xff against the 0xfe read.
    QTest::newRow("end-of-file record with a wrong checksum")
        << hexText({linearAddress(0x0800), dataRecord(0, a), ":00000001FE"}) << -6 << QByteArray()
        << "Wrong Checksum CAL: 0xff DataRead 0xfe missing";

    // a fills 0x0800FFF0 to 0x0800FFFF; the second linear record moves the base to 0x08010000, so
    // b follows right after it.
    QTest::newRow("linear address record where the records cross 64 KiB")
        << hexText({linearAddress(0x0800), dataRecord(0xFFF0, a), linearAddress(0x0801), dataRecord(0, b),
                    endOfFile})
        << 1 << erased(0xFFF0) + a + b << "";
    QTest::newRow("gap filled with 0xFF")
        << hexText({linearAddress(0x0800), dataRecord(0, a.left(4)), dataRecord(0x10, b.left(4)), endOfFile})
        << 1 << a.left(4) + erased(12) + b.left(4) << "";
    QTest::newRow("records backwards") << hexText({linearAddress(0x0800), dataRecord(0x20, c),
                                                   dataRecord(0x10, b), dataRecord(0, a), endOfFile})
                                       << 1 << a + b + c << "";
    QTest::newRow("data above the flash base")
        << hexText({linearAddress(0x0800), dataRecord(0x100, a), endOfFile}) << 1 << erased(0x100) + a << "";
    // 0x080F << 16 plus offset 0xFFFF is 0x080FFFFF, the window's last byte, so the image is
    // 0xFFFFF erased bytes then 0x5A.
    QTest::newRow("last byte of the window")
        << hexText({linearAddress(0x080F), dataRecord(0xFFFF, "\x5A"), endOfFile}) << 1
        << erased(0xFFFFF) + "\x5A"
        << "";
    // The linear record comes later and replaces the segment base, so data lands at the window
    // base.
    QTest::newRow("segment address, then linear address")
        << hexText({segmentAddress(0x1000), linearAddress(0x0800), dataRecord(0, a), endOfFile}) << 1 << a
        << "";

    // Without an address record the base is 0, and the first data byte already lies outside the
    // window.
    QTest::newRow("no address record") << hexText({dataRecord(0, a), dataRecord(16, b), endOfFile}) << -7
                                       << QByteArray() << "Data outside flash at 0x00000000 in line 1";
    // 0xF000 << 4 gives 0x000F0000, far below the window.
    QTest::newRow("segment address below the flash")
        << hexText({segmentAddress(0xF000), dataRecord(0, a), endOfFile}) << -7 << QByteArray()
        << "Data outside flash at 0x000f0000 in line 2";
    QTest::newRow("above the window") << hexText({linearAddress(0x0810), dataRecord(0, a), endOfFile}) << -7
                                      << QByteArray() << "Data outside flash at 0x08100000";
    // The record starts at 0x080FFFF8, so its ninth byte falls on 0x08100000, which the log names
    // as the first address outside.
    QTest::newRow("record across the window end")
        << hexText({linearAddress(0x080F), dataRecord(0xFFF8, a), endOfFile}) << -7 << QByteArray()
        << "Data outside flash at 0x08100000 in line 2";
    QTest::newRow("same record twice")
        << hexText({linearAddress(0x0800), dataRecord(0, a), dataRecord(0, a), endOfFile}) << -8
        << QByteArray() << "Address 0x08000000 written twice in line 3";
    // a at offset 1 covers 0x01 to 0x10, so it hits b's first byte at 0x10; the log names that
    // address and the later line.
    QTest::newRow("one byte overlapping")
        << hexText({linearAddress(0x0800), dataRecord(0x10, b), dataRecord(0x01, a), endOfFile}) << -8
        << QByteArray() << "Address 0x08000010 written twice in line 3";

    // Files written by the HEX writer of the soak run, the benchmarks and the fuzz targets.
    const QByteArray large = bytes(0x10000 + 40, 9);
    // 0x10000 + 40 bytes reach 40 bytes past the first 64 KiB, so the written file needs a second
    // linear address record.
    QTest::newRow("written: past 64 KiB") << hexFileText(large, 0x08000000) << 1 << large << QString();
    const QByteArray straddling = bytes(20, 4);
    // The data starts 8 bytes below 64 KiB and runs 12 bytes past it, so one record must be cut
    // where the upper address changes.
    QTest::newRow("written: a record cut at 64 KiB")
        << hexFileText(straddling, 0x0800FFF8) << 1 << erased(0xFFF8) + straddling << QString();
}

void TestHexConversion::conversion()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(QByteArray, image);
    QFETCH(QString, logLine);

    QFile hexFile(writeHexFile(text));
    QTemporaryFile imageFile;
    // Whatever the result, the HEX file must be closed afterwards.
    QCOMPARE(int(convertHexFileToImage(&hexFile, &imageFile)), result);
    QVERIFY(!hexFile.isOpen());
    // On success the image is left open and rewound, ready to be read from its first byte.
    if (result == 1) {
        QVERIFY(imageFile.isOpen());
        QCOMPARE(imageFile.pos(), qint64(0));
        QCOMPARE(imageFile.readAll(), image);
    } else {
        QVERIFY(!imageFile.isOpen());
        // Results from -5 down arise while records are read; by then the image file has been
        // emptied, and it is also closed.
        if (result <= -5)
            QCOMPARE(QFileInfo(imageFile.fileName()).size(), qint64(0));
    }
    if (!logLine.isEmpty()) {
        // All captured messages are joined so a fragment may match any one line, and the whole log
        // is printed if it does not.
        const QString joined = logLines.join(QLatin1Char('\n'));
        QVERIFY2(joined.contains(logLine), qPrintable(joined));
    }
}

void TestHexConversion::hexText2ByteArray_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("both cases") << QByteArray("0a1BfF") << QByteArray("\x0a\x1b\xff", 3);
    // The pairs are "zz", " 1", "+1" and "G0"; each has a character that is no hex digit, so each
    // reads as 0, even where the other digit is valid.
    QTest::newRow("invalid pairs read 0") << QByteArray("zz 1+1G0") << QByteArray(4, '\0');
    // The conversion works on whole pairs, so a single character left at the end yields nothing.
    QTest::newRow("odd character dropped") << QByteArray("abc") << QByteArray("\xab");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void TestHexConversion::hexText2ByteArray()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // Converts in place: text is replaced by the bytes it spells.
    HexText2ByteArray(&text);
    QCOMPARE(text, expected);
}

void TestHexConversion::reusesTheImageFile()
{
    QTemporaryFile imageFile;
    QFile first(writeHexFile(hexText(
        {linearAddress(0x0800), dataRecord(0, bytes(16, 1)), dataRecord(16, bytes(16, 2)), endOfFile})));
    // The first file writes 32 bytes; the second writes 4, so comparing all of readAll shows that
    // the earlier content was cut away, not overwritten at the front.
    QCOMPARE(int(convertHexFileToImage(&first, &imageFile)), 1);
    const QString name = imageFile.fileName();

    QFile second(writeHexFile(hexText({linearAddress(0x0800), dataRecord(0, bytes(4, 9)), endOfFile}),
                              QStringLiteral("second.hex")));
    QCOMPARE(int(convertHexFileToImage(&second, &imageFile)), 1);
    // The same QTemporaryFile object keeps its file across conversions instead of getting a new
    // one.
    QCOMPARE(imageFile.fileName(), name);
    QCOMPARE(imageFile.readAll(), bytes(4, 9));

    // After a refused file the next conversion opens the closed image file again.
    QFile broken(writeHexFile(hexText({linearAddress(0x0800), ":0", endOfFile})));
    // ":0" is too short to be a record, so the conversion fails while reading records and closes
    // the image file.
    QCOMPARE(int(convertHexFileToImage(&broken, &imageFile)), -5);
    QCOMPARE(int(convertHexFileToImage(&second, &imageFile)), 1);
    QCOMPARE(imageFile.readAll(), bytes(4, 9));
}

void TestHexConversion::failuresBeforeTheRecordsLeaveTheImageAlone_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("make");
    QTest::addColumn<int>("result");
    const QString made = m_Dir.filePath(QStringLiteral("made.hex"));
    // -1 when the file does not exist; -2 when the path names no regular file (a folder, a FIFO)
    // or the file is too large; -3 when its lines are no HEX file.
    QTest::newRow("missing file") << m_Dir.filePath(QStringLiteral("missing.hex")) << QString() << -1;
    QTest::newRow("folder") << m_Dir.path() << QString() << -2;
    QTest::newRow("not a HEX file") << made << QStringLiteral("text") << -3;
    // What the path names by the time the conversion opens it, whatever it was when the update started.
    QTest::newRow("FIFO") << made << QStringLiteral("fifo") << -2;
    QTest::newRow("too large") << made << QStringLiteral("large") << -2;
}

void TestHexConversion::failuresBeforeTheRecordsLeaveTheImageAlone()
{
    QFETCH(QString, path);
    QFETCH(QString, make);
    QFETCH(int, result);
    QTemporaryFile imageFile;
    const QByteArray goodText = hexText({linearAddress(0x0800), dataRecord(0, bytes(8, 5)), endOfFile});
    QFile good(writeHexFile(goodText));
    // The image first holds the 8 bytes of a good conversion, so the row can show that a refusal
    // before the records leaves them open and unchanged.
    QCOMPARE(int(convertHexFileToImage(&good, &imageFile)), 1);

    // Clears whatever an earlier row left at this path so that each row creates its own kind of
    // file. The missing-file and folder rows make nothing.
    QFile::remove(path);
    if (make == QLatin1String("text")) {
        QCOMPARE(writeHexFile("Hello\r\nWorld\r\n!\r\n", QFileInfo(path).fileName()), path);
    } else if (make == QLatin1String("fifo")) {
        if (!makeFifo(path))
            QSKIP(NoFifosHere);
    } else if (make == QLatin1String("large")) {
        QCOMPARE(writeHexFile(goodText, QFileInfo(path).fileName()), path);
        // One byte past the limit the check allows; the content is irrelevant because the size
        // alone decides.
        QVERIFY(QFile::resize(path, HexFileCheck::MaxHexFileSize + 1));
    }
    QFile hexFile(path);
    // A conversion stuck in the open of a FIFO is freed by a writer that comes and goes, so that the
    // failure is reported rather than the test hanging.
    std::future<int> converted =
        std::async(std::launch::async, [&] { return int(convertHexFileToImage(&hexFile, &imageFile)); });
    if (converted.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        releaseFifoReader(path);
        QFAIL("the conversion waited for a writer of the FIFO");
    }
    QCOMPARE(converted.get(), result);
    QVERIFY(!hexFile.isOpen());
    QVERIFY(imageFile.isOpen());
    QCOMPARE(imageFile.readAll(), bytes(8, 5));
}

void TestHexConversion::imageFileThatCannotBeOpened()
{
    // The template names a folder that does not exist, so the image file cannot be created and the
    // conversion reports -4.
    QTemporaryFile imageFile(m_Dir.filePath(QStringLiteral("no-such-folder/image.XXXXXX")));
    QFile hexFile(writeHexFile(hexText({linearAddress(0x0800), dataRecord(0, bytes(8, 5)), endOfFile})));
    QCOMPARE(int(convertHexFileToImage(&hexFile, &imageFile)), -4);
    QVERIFY(!hexFile.isOpen());
}

void TestHexConversion::mutatedFilesPassOnlyWhenValid()
{
    // Records of several lengths with gaps, a second 64 KiB segment and start address records.
    QList<QByteArray> lines = {linearAddress(0x0800)};
    quint16 address = 0;
    for (int i = 0; i < 12; ++i) {
        // Lengths of 1 to 18 data bytes, so every line stays within what one read takes: i = 0
        // gives 1, i = 1 gives 8, i = 3 gives 4. Every third record is followed by a 5-byte gap.
        const int length = 1 + (i * 7) % 18;
        lines.append(dataRecord(address, bytes(length, i)));
        address += quint16(length + (i % 3 == 0 ? 5 : 0));
    }
    lines += {linearAddress(0x0801), dataRecord(0x0000, bytes(16, 20)), dataRecord(0x0010, bytes(16, 21)),
              record(0x05, 0, QByteArray::fromHex("080000ED")), endOfFile};
    const QByteArray original = hexText(lines);
    // The unmutated text must itself be valid, or accepted mutations would prove nothing.
    QVERIFY(Oracle(original).valid);

    // The replacement characters are mostly ones that keep a line close to a record: hex digits of
    // both cases, 'G', ':', line ends, space and 0xFF. One pick in four is any byte at all.
    const QByteArray alphabet = "0123456789ABCDEFabcdefG:\r\n \xff";
    // A fixed seed makes each of the 3000 rounds repeatable, and the round number in a failure
    // message names the text.
    QRandomGenerator random(20240511);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray text = original;
        const int mutations = 1 + random.bounded(3);
        for (int m = 0; m < mutations && !text.isEmpty(); ++m) {
            const int position = random.bounded(text.size());
            const char character = random.bounded(4) == 0 ? char(random.bounded(256))
                                                          : alphabet.at(random.bounded(alphabet.size()));
            switch (random.bounded(4)) {
            case 0: // flip
                text[position] = character;
                break;
            case 1: // insert
                text.insert(position, character);
                break;
            case 2: // delete
                text.remove(position, 1);
                break;
            default: { // truncate the line at position
                const int lineEnd = text.indexOf('\n', position);
                // Removes from position up to the next '\n', which stays, or up to the end of the
                // text when none follows.
                text.remove(position, (lineEnd < 0 ? text.size() : lineEnd) - position);
                break;
            }
            }
        }

        QFile hexFile(writeHexFile(text));
        QTemporaryFile imageFile;
        const qint8 result = convertHexFileToImage(&hexFile, &imageFile);
        // A mutated file still exists as a regular file, so only results from -3 to -8, or
        // success, may come back.
        QVERIFY2(result == 1 || (result >= -8 && result <= -3),
                 qPrintable(QStringLiteral("round %1: result %2").arg(round).arg(result)));
        if (result != 1)
            continue;
        ++accepted;
        // Only one direction is checked: what the conversion accepts must be valid for the Oracle
        // and give the same image. A refusal is not compared, as the conversion also refuses lines
        // the Oracle would read, such as long or blank ones.
        const Oracle oracle(text);
        QVERIFY2(oracle.valid,
                 qPrintable(QStringLiteral("round %1 accepted:\n%2").arg(round).arg(QString(text))));
        QCOMPARE(imageFile.readAll(), oracle.image);
    }
    // Mutations after the end-of-file record leave files that must still pass.
    QVERIFY(accepted > 0);
    // Drops the messages of thousands of refused rounds before the next test.
    logLines.clear();
}

void TestHexConversion::builtInFirmware_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("imageSize");
    QTest::newRow("1.0.31") << QStringLiteral("TessunFix_1_0_31.hex") << 76224;
    QTest::newRow("1.0.37") << QStringLiteral("TessunFix_1_0_37.hex") << 97824;
}

void TestHexConversion::builtInFirmware()
{
    QFETCH(QString, fileName);
    QFETCH(int, imageSize);
    QFile hexFile(QStringLiteral(ZELVAN_BUILTIN_HEX_DIR "/") + fileName);
    QTemporaryFile imageFile;
    QCOMPARE(int(convertHexFileToImage(&hexFile, &imageFile)), 1);
    QCOMPARE(imageFile.size(), qint64(imageSize));
    // Gap-free records from the flash base: the first record's data opens the image.
    QVERIFY(hexFile.open(QIODevice::ReadOnly));
    hexFile.readLine();
    // The first line is skipped; on the second, the 32 characters after ':', count, address and
    // type are 16 data bytes.
    QByteArray firstRecord = hexFile.readLine().trimmed().mid(9, 32);
    HexText2ByteArray(&firstRecord);
    QCOMPARE(imageFile.read(16), firstRecord);
}

void TestHexConversion::anyRecordLength_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("failedLine");

    // 255 is the largest count a record can hold: a line of 11 + 510 = 521 characters.
    const QByteArray full = bytes(255, 1), mid = bytes(32, 2);
    QTest::newRow("255 data bytes, CR LF")
        << hexText({linearAddress(0x0800), dataRecord(0, full), dataRecord(255, mid), endOfFile}) << 1
        << full + mid << 0;
    // full covers 0x00 to 0xFE and mid starts at 0x100, so one erased byte at 0xFF lies between.
    QTest::newRow("255 data bytes, LF, last line without its end")
        << hexText({linearAddress(0x0800), dataRecord(0x100, mid)}, "\n") + dataRecord(0, full) << 1
        << full + erased(1) + mid << 0;
    // Nineteen bytes at 0 and one at 19 end at 20; the 200 bytes start at 40, leaving 20 erased
    // bytes.
    QTest::newRow("mixed lengths with a gap")
        << hexText({linearAddress(0x0800), dataRecord(0, bytes(19, 3)), dataRecord(19, bytes(1, 4)),
                    dataRecord(40, bytes(200, 5)), endOfFile})
        << 1 << bytes(19, 3) + bytes(1, 4) + erased(20) + bytes(200, 5) << 0;
    QTest::newRow("long lines in the format test's three lines")
        << hexText({dataRecord(0, full).left(9), linearAddress(0x0800), endOfFile}) << -5 << QByteArray()
        << 1;
    QTest::newRow("255 data bytes, then text on the same line")
        << hexText(
               {linearAddress(0x0800), dataRecord(0, full) + "  ; checked", dataRecord(255, mid), endOfFile})
        << -5 << QByteArray() << 2;
    QTest::newRow("two long records on one line")
        << hexText({linearAddress(0x0800), dataRecord(0, full) + dataRecord(255, mid), endOfFile}) << -5
        << QByteArray() << 2;
    QByteArray wrongSum = dataRecord(0, full);
    // Position 20 is a data digit; swapping '0' and '1' there changes the byte sum, so the
    // checksum no longer matches.
    wrongSum[20] = wrongSum.at(20) == '0' ? '1' : '0';
    QTest::newRow("checksum wrong in a long record")
        << hexText({linearAddress(0x0800), dataRecord(0x200, mid), wrongSum, endOfFile}) << -6 << QByteArray()
        << 3;
    QTest::newRow("long record past the window")
        << hexText({linearAddress(0x080F), dataRecord(0xFF80, full), endOfFile}) << -7 << QByteArray() << 2;
    QTest::newRow("long records overlapping")
        << hexText({linearAddress(0x0800), dataRecord(0, full), dataRecord(0xFE, mid), endOfFile}) << -8
        << QByteArray() << 3;
}

// The command-line programs take every record the format allows and refuse what is broken as the window
// does, with the same codes.
void TestHexConversion::anyRecordLength()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(QByteArray, image);
    QFETCH(int, failedLine);

    QFile hexFile(writeHexFile(text));
    QTemporaryFile imageFile;
    HexConversionDetails details;
    // With HexRecordLength::Any no record is refused for its length, so recordTooLong stays false;
    // failedLine is 0 on success and otherwise names the line refused.
    QCOMPARE(int(convertHexFileToImage(&hexFile, &imageFile, &details, HexRecordLength::Any)), result);
    QCOMPARE(details.failedLine, failedLine);
    QVERIFY(!details.recordTooLong);
    if (result == 1)
        QCOMPARE(imageFile.readAll(), image);
}

// The window keeps its limit; where a line is a sound record, only longer, it says so and what to do.
void TestHexConversion::windowTellsOfLongRecords()
{
    // The expected outcome of one long-line file: whether it counts as a sound but long record,
    // its count of data bytes, and the text offered to the user.
    struct Case
    {
        QByteArray text;
        bool recordTooLong;
        int recordBytes;
        QString reason;
    };
    const QByteArray a = bytes(16, 1);
    const QList<Case> cases = {
        {hexText({linearAddress(0x0800), dataRecord(0, bytes(32, 2)), endOfFile}), true, 32,
         QStringLiteral("line 2 holds a record of 32 data bytes, longer than this conversion reads (18 at "
                        "most); export the file again with 16-byte records")},
        {hexText({linearAddress(0x0800), dataRecord(0, a), dataRecord(16, bytes(255, 3)), endOfFile}, "\n"),
         true, 255,
         QStringLiteral("line 3 holds a record of 255 data bytes, longer than this conversion reads (18 at "
                        "most); export the file again with 16-byte records")},
        // A long line that is no sound record is only malformed.
        {hexText({linearAddress(0x0800), dataRecord(0, bytes(19, 4)) + "  ; checked", endOfFile}), false, 0,
         QStringLiteral("line 2 is malformed (no ':', a wrong length, or a character that is no hex digit)")},
        {hexText({linearAddress(0x0800), dataRecord(0, bytes(40, 4)).replace(30, 1, "Z"), endOfFile}), false,
         0,
         QStringLiteral("line 2 is malformed (no ':', a wrong length, or a character that is no hex digit)")},
    };
    for (const Case &c : cases) {
        QFile hexFile(writeHexFile(c.text));
        QTemporaryFile imageFile;
        HexConversionDetails details;
        // Without a record length argument the conversion takes at most 18 data bytes a record, so
        // every case here comes back as -5.
        QCOMPARE(int(convertHexFileToImage(&hexFile, &imageFile, &details)), -5);
        QCOMPARE(details.recordTooLong, c.recordTooLong);
        QCOMPARE(details.tooLongRecordBytes, c.recordBytes);
        // The message depends on recordTooLong: a sound long record gets its byte count and a
        // remedy; anything else gets the general malformed text.
        QCOMPARE(hexConversionReason(HexConversion::BadRecord, details), c.reason);
    }
}

// python-intelhex reads the same random files, records of 1 to 255 data bytes in random order with gaps
// and both kinds of address record, into the same image; where it refuses a file, so does the conversion.
void TestHexConversion::agreesWithPythonIntelhex()
{
    const QString python = QStringLiteral("/usr/bin/python3");
    QProcess probe;
    probe.start(python, {QStringLiteral("-c"), QStringLiteral("import intelhex")});
    // A missing interpreter or module skips the test instead of failing it; the probe gets up to
    // 60 seconds.
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("python3-intelhex is not installed (scripts/setup installs it)");
    // Reads each file named on standard input, one a line, and prints its image from the flash base in
    // hexadecimal, or "refused".
    const QString script = QStringLiteral(
        "import sys, intelhex\n"
        "for name in sys.stdin.read().split():\n"
        "    try:\n"
        "        h = intelhex.IntelHex(name)\n"
        "        if h.minaddr() is None or h.minaddr() < 0x08000000 or h.maxaddr() > 0x080FFFFF:\n"
        "            print('refused'); continue\n"
        "        h.padding = 0xFF\n"
        "        print(h.tobinstr(start=0x08000000, end=h.maxaddr()).hex())\n"
        "    except Exception:\n"
        "        print('refused')\n");

    QRandomGenerator random(20261213);
    QStringList names;
    QList<QByteArray> images;
    QList<int> results;
    for (int round = 0; round < 60; ++round) {
        // A segment base of 0x8000 puts data at 0x80000 upward, below the window, so those files
        // should be refused by both readers.
        QList<QByteArray> lines = {round % 3 == 0 ? segmentAddress(0x8000) : linearAddress(0x0800)};
        // Starting offsets of 0 to 63 keep the first record's address random, so files do not all
        // start at the window base.
        quint16 address = quint16(random.bounded(64));
        // The bound is drawn anew at each pass, so the record count varies from file to file. A
        // record that would pass 0x10000 ends the file early, so no record crosses 64 KiB.
        for (int r = 0; r < 1 + random.bounded(12); ++r) {
            const int length = 1 + random.bounded(255);
            if (int(address) + length > 0x10000)
                break;
            lines.append(dataRecord(address, bytes(length, round * 17 + r)));
            // One record in three is followed by a gap of up to 299 bytes. The sum stays within 64
            // KiB because of the check at the next pass.
            address = quint16(address + length + (random.bounded(3) == 0 ? random.bounded(300) : 0));
        }
        lines.append(endOfFile);
        // Odd rounds use LF line ends, even rounds CR LF.
        QByteArray text = hexText(lines, round % 2 ? "\n" : "\r\n");
        // Every fifth file is broken in one data digit, which its checksum catches.
        if (round % 5 == 4) {
            // Index + 12 is the twelfth character of the second line, a digit past the type field.
            // Swapping '0' and '1' there changes the sum, so the record's checksum no longer
            // matches.
            const int at = text.indexOf('\n') + 12;
            text[at] = text.at(at) == '0' ? '1' : '0';
        }
        const QString name = QStringLiteral("random-%1.hex").arg(round);
        QFile hexFile(writeHexFile(text, name));
        QTemporaryFile imageFile;
        // Results and images are gathered first so that a single Python process can read all 60
        // files at once.
        results.append(convertHexFileToImage(&hexFile, &imageFile, nullptr, HexRecordLength::Any));
        images.append(results.last() == 1 ? imageFile.readAll() : QByteArray());
        names.append(hexFile.fileName());
    }
    QProcess reference;
    reference.start(python, {QStringLiteral("-c"), script});
    // Names go in one per line; closing the write channel ends the script's read of standard
    // input.
    reference.write(names.join(QLatin1Char('\n')).toUtf8());
    reference.closeWriteChannel();
    QVERIFY(reference.waitForFinished(120000));
    QCOMPARE(reference.exitCode(), 0);
    const QList<QByteArray> answers = reference.readAllStandardOutput().split('\n');
    // The script's output ends with a line end, so split leaves one empty item after the answers.
    // Fewer items mean the script stopped early, and its error output is shown.
    QVERIFY2(answers.size() > names.size(), reference.readAllStandardError().constData());
    int accepted = 0;
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray &answer = answers.at(i);
        if (answer == "refused") {
            QVERIFY2(results.at(i) != 1, qPrintable(names.at(i)));
            continue;
        }
        QVERIFY2(results.at(i) == 1,
                 qPrintable(QStringLiteral("%1: %2").arg(names.at(i)).arg(results.at(i))));
        // Both sides are compared as lower-case hex, which is how Python's hex() prints the image.
        QCOMPARE(images.at(i).toHex(), answer);
        ++accepted;
    }
    // At least one file must be read the same by both, so the comparison cannot pass through
    // refusals alone.
    QVERIFY(accepted > 0);
    logLines.clear();
}

// Creates a QCoreApplication without a GUI and runs every private slot as a test, with init and
// cleanup around each.
QTEST_GUILESS_MAIN(TestHexConversion)
#include "tst_hexconversion.moc"
