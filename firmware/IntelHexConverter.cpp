// Intel HEX to raw flash image: format test, record by record parsing, placement by address.
#include "firmware/IntelHexConverter.h"

#include "app/log/Log.h"
#include "firmware/FlashImageBuilder.h"
#include "firmware/HexFileCheck.h"
#include "firmware/IntelHexRecord.h"
#include "platform/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryFile>

namespace {

constexpr char LogTag[] = "KZ_SI_USBXpressDev::ConvertHex2BinFile";
constexpr char StartCode = ':';
constexpr int FormatTestLines = 3;
constexpr qint64 FormatTestLineLimit = 100;
// readLine delivers at most limit - 1 characters: ':', count, address, type, the data, checksum and CR LF.
constexpr qint64 lineLimitFor(int recordBytes)
{
    return 1 + 2 + 4 + 2 + 2 * qint64(recordBytes) + 2 + 2 + 1;
}
// A record of 18 data bytes with CR LF still fits the window's 49 characters, a longer line is refused.
static_assert(lineLimitFor(HexConversion::WindowRecordBytes) == 50, "the window reads 49 characters a line");
constexpr qint64 AnyRecordLineLimit = lineLimitFor(HexConversion::MaxRecordBytes);

// The window reads the first lines in pieces of 99 characters, so a long line counts as several; the
// command-line programs read each line whole.
bool looksLikeHexFile(QFile *hexFile, HexConversionDetails *details, HexRecordLength recordLength)
{
    bool allStartWithStartCode = true;
    for (int i = 0; i < FormatTestLines; ++i) {
        const bool atEnd = hexFile->atEnd();
        const QByteArray line = hexFile->readLine(FormatTestLineLimit);
        if (recordLength == HexRecordLength::Any) {
            for (QByteArray rest = line; !rest.isEmpty() && !rest.endsWith('\n');)
                rest = hexFile->readLine(AnyRecordLineLimit);
        }
        if (!line.startsWith(StartCode) && allStartWithStartCode) {
            allStartWithStartCode = false;
            details->failedLine = i + 1;
            details->failedLineMissing = atEnd;
        }
    }
    return allStartWithStartCode;
}

// Opens the HEX file only if it is a regular file of at most HexFileCheck::MaxHexFileSize bytes: the path
// may name a FIFO or a device by now, whatever it named when the update was allowed to start, and their
// open or read would block this thread for good.
bool openHexFile(QFile *hexFile)
{
    // The built-in firmware files are resources, held in memory, whose open cannot wait.
    if (!QFileInfo(hexFile->fileName()).isNativePath())
        return hexFile->open(QIODevice::ReadOnly);
    return openRegularFile(hexFile, HexFileCheck::MaxHexFileSize);
}

bool prepareImageFile(QTemporaryFile *imageFile)
{
    if (imageFile->isOpen())
        return imageFile->resize(0) && imageFile->seek(0);
    return imageFile->open();
}

// Where the data of the following records go: extended linear address records set the upper 16 bits,
// extended segment address records a base that the 16-bit offset wraps within.
class RecordAddressing
{
public:
    bool apply(const IntelHexRecord &record)
    {
        if (record.data.size() != 2)
            return false;
        const quint32 value = quint32(quint8(record.data.at(0))) << 8 | quint8(record.data.at(1));
        m_Segmented = record.type == IntelHexRecord::ExtendedSegmentAddress;
        m_Base = m_Segmented ? value << 4 : value << 16;
        return true;
    }

    quint32 addressOf(quint16 offset, int index) const
    {
        if (m_Segmented)
            return m_Base + ((offset + quint32(index)) & 0xFFFF);
        return m_Base + offset + quint32(index);
    }

private:
    quint32 m_Base = 0;
    bool m_Segmented = false;
};

// Whether a line cut at the limit is a sound record all the same, only a longer one: then the user is
// told how to write the file so that it can be read.
void judgeCutLine(QFile *hexFile, const QByteArray &start, HexConversionDetails *details)
{
    const QByteArray line = start + hexFile->readLine(AnyRecordLineLimit - start.size());
    IntelHexRecord record;
    if (record.parse(line) == IntelHexRecord::Parse::Ok) {
        details->recordTooLong = true;
        details->tooLongRecordBytes = record.data.size();
    }
}

// Parses the records and places their data; returns a result code and logs what went wrong.
qint8 buildImage(QFile *hexFile, FlashImageBuilder *image, HexConversionDetails *details,
                 HexRecordLength recordLength)
{
    const qint64 lineLimit = recordLength == HexRecordLength::WindowLimit
                                 ? lineLimitFor(HexConversion::WindowRecordBytes)
                                 : AnyRecordLineLimit;
    RecordAddressing addressing;
    qint64 bytesLeft = hexFile->size();
    int &lineNumber = details->failedLine;
    while (bytesLeft > 0) {
        const QByteArray line = hexFile->readLine(lineLimit);
        ++lineNumber;
        // A read that fills the limit without reaching the line end has cut the line: what follows on
        // it must not be taken for a line of its own.
        if (line.size() == lineLimit - 1 && !line.endsWith('\n') && !hexFile->atEnd()) {
            LogError(LogTag, "Line too long in line %d", lineNumber);
            if (recordLength == HexRecordLength::WindowLimit)
                judgeCutLine(hexFile, line, details);
            return HexConversion::BadRecord;
        }
        IntelHexRecord record;
        switch (record.parse(line)) {
        case IntelHexRecord::Parse::Ok:
            break;
        case IntelHexRecord::Parse::NoStartCode:
            LogError(LogTag, "Startcode missing in line %d", lineNumber);
            return HexConversion::BadRecord;
        case IntelHexRecord::Parse::TooShort:
            LogError(LogTag, "Record too short in line %d", lineNumber);
            return HexConversion::BadRecord;
        case IntelHexRecord::Parse::TooLong:
            LogError(LogTag, "Characters after the checksum in line %d", lineNumber);
            return HexConversion::BadRecord;
        case IntelHexRecord::Parse::BadDigit:
            LogError(LogTag, "Invalid hex digit in line %d", lineNumber);
            return HexConversion::BadRecord;
        case IntelHexRecord::Parse::BadChecksum:
            LogError(LogTag, "Wrong Checksum CAL: 0x%02x DataRead 0x%02x missing in line %d",
                     record.computedChecksum, record.checksum, lineNumber);
            details->checksumRead = record.checksum;
            details->checksumComputed = record.computedChecksum;
            return HexConversion::BadChecksum;
        }

        details->longestRecord = qMax(details->longestRecord, int(record.data.size()));
        switch (record.type) {
        case IntelHexRecord::Data:
            for (int i = 0; i < record.data.size(); ++i) {
                const quint32 address = addressing.addressOf(record.address, i);
                switch (image->place(address, record.data.at(i))) {
                case FlashImageBuilder::Placement::Placed:
                    break;
                case FlashImageBuilder::Placement::OutOfRange:
                    LogError(LogTag, "Data outside flash at 0x%08x in line %d", address, lineNumber);
                    return HexConversion::OutOfRange;
                case FlashImageBuilder::Placement::Overlap:
                    LogError(LogTag, "Address 0x%08x written twice in line %d", address, lineNumber);
                    return HexConversion::Overlap;
                }
            }
            break;
        case IntelHexRecord::EndOfFile:
            details->endOfFileRecord = true;
            lineNumber = 0;
            return HexConversion::Success; // whatever follows is not read
        case IntelHexRecord::ExtendedSegmentAddress:
        case IntelHexRecord::ExtendedLinearAddress:
            if (!addressing.apply(record)) {
                LogError(LogTag, "Address record malformed in line %d", lineNumber);
                return HexConversion::BadRecord;
            }
            break;
        default:
            break; // start addresses and unknown types carry nothing for the flash
        }
        bytesLeft -= line.size();
    }
    lineNumber = 0;
    return HexConversion::Success;
}

bool writeImage(QTemporaryFile *imageFile, const QByteArray &image)
{
    return imageFile->write(image) == image.size() && imageFile->flush() && imageFile->seek(0);
}

void discardImage(QTemporaryFile *imageFile)
{
    imageFile->resize(0);
    imageFile->close();
}

} // namespace

qint8 convertHexFileToImage(QFile *hexFile, QTemporaryFile *imageFile, HexConversionDetails *details,
                            HexRecordLength recordLength)
{
    HexConversionDetails unasked;
    if (details == nullptr)
        details = &unasked;
    *details = HexConversionDetails();
    if (hexFile == nullptr)
        return HexConversion::FileMissing;
    hexFile->close();
    if (!hexFile->exists())
        return HexConversion::FileMissing;
    LogStatus(LogTag, "Path: %s", qPrintable(hexFile->fileName()));
    // A QFile opened on a descriptor forgets its name; the caller gets the file back as it handed it over.
    const auto closeHexFile = qScopeGuard([hexFile, name = hexFile->fileName()] {
        hexFile->close();
        hexFile->setFileName(name);
    });
    if (!openHexFile(hexFile))
        return HexConversion::FileUnreadable;
    if (!looksLikeHexFile(hexFile, details, recordLength) || !hexFile->seek(0))
        return HexConversion::NotHexFile;
    if (imageFile == nullptr || !prepareImageFile(imageFile))
        return HexConversion::ImageFileError;

    FlashImageBuilder image(HexConversion::ImageFirstAddress, HexConversion::ImageLastAddress);
    const qint8 result = buildImage(hexFile, &image, details, recordLength);
    if (result != HexConversion::Success) {
        discardImage(imageFile);
        return result;
    }
    if (!writeImage(imageFile, image.image())) {
        LogError(LogTag, "Image file write failed");
        discardImage(imageFile);
        return HexConversion::ImageFileError;
    }
    LogStatus(LogTag, "HexFileSize: %d kB; BinFileSize %d kB", int(hexFile->size() / 1024),
              int(image.image().size() / 1024));
    return HexConversion::Success;
}

qint8 convertHexFileToBytes(const QString &hexPath, QByteArray *image)
{
    image->clear();
    QFile hexFile(hexPath);
    QTemporaryFile imageFile;
    const qint8 result = convertHexFileToImage(&hexFile, &imageFile);
    if (result == HexConversion::Success)
        *image = imageFile.readAll();
    return result;
}

namespace {

struct ConversionFailure
{
    qint8 code;
    const char *reason;
};

constexpr ConversionFailure ConversionFailures[] = {
    {HexConversion::FileMissing, "the file does not exist"},
    {HexConversion::FileUnreadable, "the file cannot be opened for reading"},
    {HexConversion::NotHexFile, "line %1 does not begin with ':', so it is no HEX file"},
    {HexConversion::ImageFileError, "the temporary image file cannot be written"},
    {HexConversion::BadRecord,
     "line %1 is malformed (no ':', a wrong length, or a character that is no hex digit)"},
    {HexConversion::BadChecksum, "the checksum of line %1 is wrong (%2 in the file, %3 computed)"},
    {HexConversion::OutOfRange, "line %1 holds data outside 0x08000000 to 0x080FFFFF"},
    {HexConversion::Overlap, "line %1 writes an address that an earlier record wrote"},
};

QString hexByte(quint8 value)
{
    return QString::asprintf("0x%02X", value);
}

} // namespace

QString hexConversionReason(qint8 code, const HexConversionDetails &details)
{
    if (code == HexConversion::NotHexFile && details.failedLineMissing) {
        const int lines = details.failedLine - 1;
        return QStringLiteral("it has only %1 %2, and the first three lines of a HEX file begin with ':'")
            .arg(lines)
            .arg(lines == 1 ? QStringLiteral("line") : QStringLiteral("lines"));
    }
    if (code == HexConversion::BadRecord && details.recordTooLong)
        return QStringLiteral("line %1 holds a record of %2 data bytes, longer than this conversion reads "
                              "(%3 at most); export the file again with 16-byte records")
            .arg(details.failedLine)
            .arg(details.tooLongRecordBytes)
            .arg(HexConversion::WindowRecordBytes);
    for (const ConversionFailure &failure : ConversionFailures) {
        if (failure.code != code)
            continue;
        QString reason = QString::fromLatin1(failure.reason);
        reason.replace(QLatin1String("%1"), QString::number(details.failedLine));
        reason.replace(QLatin1String("%2"), hexByte(details.checksumRead));
        return reason.replace(QLatin1String("%3"), hexByte(details.checksumComputed));
    }
    return QStringLiteral("unknown conversion result");
}
