// One conversion of a HEX file into its flash image, kept in memory.
#include "bench/ImageOfHexFile.h"

#include "firmware/IntelHexConverter.h"

QByteArray imageOfHexFile(const QString &path, QString *error)
{
    QByteArray image;
    const qint8 result = convertHexFileToBytes(path, &image);
    if (result != HexConversion::Success)
        *error = QStringLiteral("%1 does not convert (code %2)").arg(path).arg(result);
    return image;
}
