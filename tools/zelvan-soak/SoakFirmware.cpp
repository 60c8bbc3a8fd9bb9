// Intel HEX files for the soak's updates.
#include "tools/zelvan-soak/SoakFirmware.h"

#include "firmware/BootloaderProtocol.h"
#include "firmware/IntelHexConverter.h"
#include "firmware/IntelHexWriter.h"

#include <QFile>

namespace {

constexpr char BuiltInHexResource[] = ":/hex/TessunFix_1_0_31.hex";
// Generated images are small, so that an update takes about a second at 115200 baud in real time; a
// multiple of four, as the bootloader writes words.
constexpr int MinImageLength = 256;
constexpr int MaxImageLength = 4096;
// One update in this many writes the built-in firmware.
constexpr int BuiltInEvery = 10;

} // namespace

SoakFirmware::SoakFirmware(quint32 seed) : m_Random(seed)
{
    QFile builtIn(QString::fromLatin1(BuiltInHexResource));
    if (!builtIn.exists() || !m_Folder.isValid())
        return;
    const QString path = m_Folder.filePath(QStringLiteral("TessunFix_1_0_31.hex"));
    if (!builtIn.copy(path))
        return;
    QByteArray image;
    if (convertHexFileToBytes(path, &image) == HexConversion::Success)
        m_BuiltIn = File{path, image};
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
    if (!file.open(QIODevice::WriteOnly) || file.write(hexFileText(image, BootloaderProtocol::FlashBase)) < 0)
        return File{path, QByteArray()};
    return File{path, image};
}
