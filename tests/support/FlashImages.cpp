#include "tests/support/FlashImages.h"

#include "firmware/IntelHexConverter.h"
#include "sim/Stm32Flash.h"

#include <QFile>
#include <QTemporaryFile>

QByteArray convertedImage(const QString &hexPath)
{
    QFile hex(hexPath);
    QTemporaryFile image;
    if (convertHexFileToImage(&hex, &image) != HexConversion::Success)
        return QByteArray();
    return image.readAll();
}

QByteArray erasedFlashHolding(const QByteArray &image)
{
    return image + QByteArray(Stm32Flash::Size - image.size(), char(0xFF));
}
