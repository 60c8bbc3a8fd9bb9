// A HEX file with a gap, as a toolchain links a firmware that keeps data near the end of the flash.
#pragma once

#include <QString>

class QTemporaryDir;

// Writes "Gapped.hex" into the folder: 213 bytes of code at the flash base and one 64-byte record at
// 0x0801FC00, so that its image is 130,112 bytes long and only its first and last block hold data.
// Its path, or an empty text with the reason in *error.
QString writeGappedHex(const QTemporaryDir &folder, QString *error);
