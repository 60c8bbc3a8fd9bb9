// The test a HEX file passes before an update starts.
#include "firmware/HexFileCheck.h"

#include <QFileInfo>

namespace HexFileCheck {

QString refusal(const QString &Path2HexFile)
{
    // A symbolic link counts as what it points to.
    const QFileInfo file(Path2HexFile);
    if (!file.exists())
        return QStringLiteral("Hex-File not found under-> \"%1\"").arg(Path2HexFile);
    if (!file.isFile())
        return QStringLiteral("Hex-File is not a regular file-> \"%1\"").arg(Path2HexFile);
    if (file.size() > MaxHexFileSize)
        return QStringLiteral("Hex-File too large (%1 Bytes, at most %2)-> \"%3\"")
            .arg(file.size())
            .arg(MaxHexFileSize)
            .arg(Path2HexFile);
    return QString();
}

} // namespace HexFileCheck
