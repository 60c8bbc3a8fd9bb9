// The gapped HEX file of the flash benchmark.
#include "bench/GappedHex.h"

#include "firmware/IntelHexWriter.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

constexpr int CodeBytes = 213;
// Under the extended linear address 0x0801 written below, this puts the tail at 0x0801FC00.
constexpr quint16 TailOffset = 0xFC00; // in the flash's second 64 KiB
constexpr int TailBytes = 64;
// 16 data bytes per record line: the 213 code bytes take 14 lines, the last holding 5.
constexpr int RecordBytes = 16;

QByteArray record(quint8 type, quint16 address, const QByteArray &data)
{
    return hexRecordLine(type, address, data) + "\r\n";
}

QByteArray dataRecords(quint16 address, const QByteArray &data)
{
    QByteArray text;
    for (int at = 0; at < data.size(); at += RecordBytes)
        text += record(0x00, quint16(address + at), data.mid(at, RecordBytes));
    return text;
}

// Byte i is (seed + 29·i) mod 256; seed 1 gives 0x01, 0x1E, 0x3B, and so on.
QByteArray pattern(int length, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < length; ++i)
        bytes.append(char((seed + i * 29) & 0xFF));
    return bytes;
}

} // namespace

QString writeGappedHex(const QTemporaryDir &folder, QString *error)
{
    // Type 04 records set the upper address to 0x0800, then 0x0801; type 01 ends the file. The
    // image spans 0x10000 + 0xFC00 + 64 = 130,112 bytes.
    const QByteArray text = record(0x04, 0, QByteArray::fromHex("0800")) +
                            dataRecords(0, pattern(CodeBytes, 1)) +
                            record(0x04, 0, QByteArray::fromHex("0801")) +
                            dataRecords(TailOffset, pattern(TailBytes, 7)) + record(0x01, 0, QByteArray());
    const QString path = folder.filePath(QStringLiteral("Gapped.hex"));
    QFile file(path);
    // An invalid folder, a failed open or a short write each give an empty path with the reason.
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return QString();
    }
    return path;
}
