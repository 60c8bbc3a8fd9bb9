// Writes Intel HEX text, for the programs that make HEX files of their own: tests, the soak run, the
// benchmarks and the fuzz targets.
#pragma once

#include <QByteArray>
#include <QtGlobal>

// One record line, without its line end: start code, byte count, address, type, data (at most 255 bytes)
// and checksum, in upper-case hexadecimal digits.
QByteArray hexRecordLine(quint8 type, quint16 address, const QByteArray &data);

// A whole file placing image at baseAddress: an extended linear address record wherever the upper half
// of the address changes, data records of 16 bytes, the end-of-file record; CR LF line ends.
QByteArray hexFileText(const QByteArray &image, quint32 baseAddress);
