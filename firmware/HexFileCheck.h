// Which files a firmware update may convert: existing regular files of bounded size. A FIFO or a device
// would block the worker thread in its open or read for good, and one conversion step reads the whole file.
#pragma once

#include <QString>

namespace HexFileCheck {

// Far above the HEX form of a full 1 MiB image (about 2.8 MiB), small enough for one short conversion step.
constexpr qint64 MaxHexFileSize = 32 * 1024 * 1024;

// Empty when the file may be converted; otherwise the console text that tells why not.
QString refusal(const QString &Path2HexFile);

} // namespace HexFileCheck
