// The flash images tests compare boards against.
#pragma once

#include <QByteArray>
#include <QString>

// The image a HEX file converts to; empty when the conversion refuses the file.
QByteArray convertedImage(const QString &hexPath);

// The whole flash of the part after the global erase and a write of image at the flash base.
QByteArray erasedFlashHolding(const QByteArray &image);

// Writes a small HEX file to path, sixteen bytes at the flash base; false when it cannot be written.
bool writeSmallHex(const QString &path);
