// Fuzz target: Intel HEX text into the raw flash image. Whenever the conversion succeeds, the image must
// hold every data record's bytes at the address the records give and 0xFF everywhere else, which this
// file works out again on its own from the input.
#include "firmware/IntelHexConverter.h"
#include "fuzz/support/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cstddef>
#include <cstdint>

namespace {

struct Record
{
    int type = 0;
    quint32 offset = 0;
    QByteArray data;
};

int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes spelled by text, or false when it is not whole pairs of hexadecimal digits.
bool decodeHex(const QByteArray &text, QByteArray *bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes->clear();
    for (int i = 0; i < text.size(); i += 2) {
        const int high = digit(text.at(i));
        const int low = digit(text.at(i + 1));
        if (high < 0 || low < 0)
            return false;
        bytes->append(char(high * 16 + low));
    }
    return true;
}

// A record as the Intel HEX format defines it: ':', then count, address, type, data and checksum as
// hexadecimal digit pairs, the bytes summing to 0 modulo 256. With allowTrailing, characters after the
// record are ignored (used for the end-of-file line, after which nothing matters).
bool parseRecord(QByteArray line, Record *record, bool allowTrailing)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.startsWith(':') || line.size() < 11)
        return false;
    QByteArray bytes;
    if (!decodeHex(line.mid(1, 2), &bytes))
        return false;
    const int length = 11 + 2 * quint8(bytes.at(0));
    if (line.size() < length || (!allowTrailing && line.size() != length))
        return false;
    if (!decodeHex(line.mid(1, length - 1), &bytes))
        return false;
    quint8 sum = 0;
    for (char byte : qAsConst(bytes))
        sum += quint8(byte);
    if (sum != 0)
        return false;
    record->offset = quint32(quint8(bytes.at(1))) << 8 | quint8(bytes.at(2));
    record->type = quint8(bytes.at(3));
    record->data = bytes.mid(4, bytes.size() - 5);
    return true;
}

// Where every data byte of the input belongs, by the records up to the end-of-file record (or the end of
// the input). False when the input is not a well-formed HEX file or a byte is given twice.
bool expectedBytes(const QByteArray &input, QMap<quint64, char> *bytes)
{
    quint64 linearBase = 0;
    quint64 segmentBase = 0;
    bool segmented = false;
    int position = 0;
    while (position < input.size()) {
        int end = input.indexOf('\n', position);
        if (end < 0)
            end = input.size();
        const QByteArray line = input.mid(position, end - position);
        position = end + 1;

        Record record;
        if (parseRecord(line, &record, true) && record.type == 0x01)
            return true;
        if (!parseRecord(line, &record, false))
            return false;
        const quint64 value =
            record.data.size() == 2 ? quint64(quint8(record.data.at(0))) << 8 | quint8(record.data.at(1)) : 0;
        switch (record.type) {
        case 0x00:
            for (int i = 0; i < record.data.size(); ++i) {
                // A segment address wraps its offset within 64 KiB; a linear one does not.
                const quint64 address =
                    segmented ? segmentBase + ((record.offset + i) & 0xFFFF) : linearBase + record.offset + i;
                if (bytes->contains(address))
                    return false;
                bytes->insert(address, record.data.at(i));
            }
            break;
        case 0x02:
            if (record.data.size() != 2)
                return false;
            segmentBase = value << 4;
            segmented = true;
            break;
        case 0x04:
            if (record.data.size() != 2)
                return false;
            linearBase = value << 16;
            segmented = false;
            break;
        default:
            break;
        }
    }
    return true;
}

QTemporaryDir *workDir;
QTemporaryFile *imageFile;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceLog();
    workDir = new QTemporaryDir;
    // One image file for every run, truncated and reused as the device worker does.
    imageFile = new QTemporaryFile;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    QFile hexFile(workDir->filePath(QStringLiteral("input.hex")));
    if (!hexFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || hexFile.write(input) != input.size())
        std::abort();
    hexFile.close();

    const qint8 result = convertHexFileToImage(&hexFile, imageFile);
    FUZZ_CHECK(result == HexConversion::Success ||
                   (result >= HexConversion::Overlap && result <= HexConversion::FileMissing),
               "unknown result code");
    FUZZ_CHECK(!hexFile.isOpen(), "the HEX file is left open");
    if (result != HexConversion::Success)
        return 0;

    FUZZ_CHECK(imageFile->isOpen() && imageFile->pos() == 0, "the image is not open at its start");
    const QByteArray image = imageFile->readAll();
    QMap<quint64, char> expected;
    FUZZ_CHECK(expectedBytes(input, &expected), "accepted a malformed file or overlapping records");

    const quint64 first = HexConversion::ImageFirstAddress;
    const quint64 size64 = expected.isEmpty() ? 0 : expected.lastKey() - first + 1;
    FUZZ_CHECK(expected.isEmpty() ||
                   (expected.firstKey() >= first && expected.lastKey() <= HexConversion::ImageLastAddress),
               "accepted data outside the flash window");
    FUZZ_CHECK(quint64(image.size()) == size64, "the image does not end at the highest byte given");
    QByteArray fromRecords(image.size(), char(0xFF));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        fromRecords[int(it.key() - first)] = it.value();
    FUZZ_CHECK(image == fromRecords, "a byte is not where its record puts it, or a gap is not 0xFF");
    return 0;
}
