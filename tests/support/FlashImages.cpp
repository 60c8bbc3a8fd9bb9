#include "tests/support/FlashImages.h"

#include "firmware/IntelHexConverter.h"
#include "sim/Stm32Flash.h"

QByteArray convertedImage(const QString &hexPath)
{
    QByteArray image;
    convertHexFileToBytes(hexPath, &image);
    return image;
}

QByteArray erasedFlashHolding(const QByteArray &image)
{
    return image + QByteArray(Stm32Flash::Size - image.size(), char(0xFF));
}
