// Intel HEX text from bytes.
#include "firmware/IntelHexWriter.h"

#include "firmware/IntelHexRecord.h"

namespace {

constexpr int RecordDataLength = 16;
constexpr char LineEnd[] = "\r\n";

} // namespace

QByteArray hexRecordLine(quint8 type, quint16 address, const QByteArray &data)
{
    // The byte count is one byte: a longer record cannot be written.
    Q_ASSERT(data.size() <= 0xFF);
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char byte : qAsConst(bytes))
        sum = quint8(sum + quint8(byte));
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper();
}

QByteArray hexFileText(const QByteArray &image, quint32 baseAddress)
{
    QByteArray text;
    int upper = -1;
    int at = 0;
    while (at < image.size()) {
        const quint32 address = baseAddress + quint32(at);
        if (int(address >> 16) != upper) {
            upper = int(address >> 16);
            const char high[] = {char(upper >> 8), char(upper & 0xFF)};
            text += hexRecordLine(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray(high, sizeof high)) +
                    LineEnd;
        }
        // A record never runs past a 64 KiB boundary: its 16-bit address could not follow it there.
        const int toBoundary = int(0x10000 - (address & 0xFFFF));
        const int length = qMin(qMin(RecordDataLength, toBoundary), image.size() - at);
        text += hexRecordLine(IntelHexRecord::Data, quint16(address), image.mid(at, length)) + LineEnd;
        at += length;
    }
    return text + hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()) + LineEnd;
}
