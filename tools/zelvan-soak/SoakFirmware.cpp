// Intel HEX files for the soak's updates.
#include "tools/zelvan-soak/SoakFirmware.h"

#include "firmware/BootloaderProtocol.h"
#include "firmware/IntelHexConverter.h"
#include "firmware/IntelHexRecord.h"

#include <QFile>
#include <QTemporaryFile>

namespace {

constexpr char BuiltInHexResource[] = ":/hex/TessunFix_1_0_31.hex";
constexpr int RecordDataLength = 16;
// The upper half of the flash's base address, as the extended linear address record gives it.
constexpr quint16 FlashBaseHigh = quint16(BootloaderProtocol::FlashBase >> 16);
// Generated images are small, so that an update takes about a second at 115200 baud in real time; a
// multiple of four, as the bootloader writes words.
constexpr int MinImageLength = 256;
constexpr int MaxImageLength = 4096;
// One update in this many writes the built-in firmware.
constexpr int BuiltInEvery = 10;

QByteArray record(IntelHexRecord::Type type, quint16 address, const QByteArray &data)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char byte : bytes)
        sum = quint8(sum + quint8(byte));
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper() + "\r\n";
}

QByteArray hexText(const QByteArray &image)
{
    const char base[] = {char(FlashBaseHigh >> 8), char(FlashBaseHigh & 0xFF)};
    QByteArray text = record(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray(base, sizeof base));
    for (int at = 0; at < image.size(); at += RecordDataLength)
        text += record(IntelHexRecord::Data, quint16(at), image.mid(at, RecordDataLength));
    return text + record(IntelHexRecord::EndOfFile, 0, QByteArray());
}

} // namespace

SoakFirmware::SoakFirmware(quint32 seed) : m_Random(seed)
{
    QFile builtIn(QString::fromLatin1(BuiltInHexResource));
    if (!builtIn.exists() || !m_Folder.isValid())
        return;
    const QString path = m_Folder.filePath(QStringLiteral("TessunFix_1_0_31.hex"));
    if (!builtIn.copy(path))
        return;
    QFile hexFile(path);
    QTemporaryFile imageFile;
    if (convertHexFileToImage(&hexFile, &imageFile) != 1)
        return;
    imageFile.seek(0);
    m_BuiltIn = File{path, imageFile.readAll()};
}

bool SoakFirmware::isValid(QString *error) const
{
    if (!m_Folder.isValid())
        *error = QStringLiteral("no folder for the firmware files: %1").arg(m_Folder.errorString());
    return m_Folder.isValid();
}

SoakFirmware::File SoakFirmware::next()
{
    if (!m_BuiltIn.image.isEmpty() && m_Random.bounded(BuiltInEvery) == 0)
        return m_BuiltIn;
    return generated();
}

SoakFirmware::File SoakFirmware::generated()
{
    ++m_Count;
    QByteArray image =
        QStringLiteral("zelvan-soak update %1\n").arg(m_Count, 8, 10, QLatin1Char('0')).toLatin1();
    const int length = m_Random.bounded(MinImageLength, MaxImageLength + 1) & ~3;
    while (image.size() < length)
        image.append(char(m_Random.bounded(256)));
    image.truncate(length);

    const QString path =
        m_Folder.filePath(QStringLiteral("soak-%1.hex").arg(m_Count, 8, 10, QLatin1Char('0')));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(hexText(image)) < 0)
        return File{path, QByteArray()};
    return File{path, image};
}
