/*
 * Builds the images tests compare boards against: a HEX file's conversion, that image padded to
 * the whole flash, and a small HEX file written record by record.
 */
#include "tests/support/FlashImages.h"

#include "firmware/IntelHexConverter.h"
#include "firmware/IntelHexWriter.h"
#include "sim/Stm32Flash.h"

#include <QFile>

QByteArray convertedImage(const QString &hexPath)
{
    QByteArray image;
    convertHexFileToBytes(hexPath, &image);
    return image;
}

QByteArray erasedFlashHolding(const QByteArray &image)
{
    // Erased flash reads 0xFF, so the bytes past the image up to Stm32Flash::Size are filled with
    // it.
    return image + QByteArray(Stm32Flash::Size - image.size(), char(0xFF));
}

bool writeSmallHex(const QString &path)
{
    // An extended linear address record (type 04), one 16-byte data record at offset 0, then the
    // end-of-file record (type 01).
    const QByteArray hex = hexRecordLine(0x04, 0, QByteArray::fromHex("0800")) + "\n" +
                           hexRecordLine(0x00, 0, QByteArray(16, 'z')) + "\n" +
                           hexRecordLine(0x01, 0, QByteArray()) + "\n";
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(hex) == hex.size();
}
