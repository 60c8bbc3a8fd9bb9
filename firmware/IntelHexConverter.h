// Conversion of an Intel HEX file into the raw flash image that the bootloader writes from the flash base.
#pragma once

#include "firmware/IntelHexRecord.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QFile;
class QTemporaryFile;

// Result codes of convertHexFileToImage.
namespace HexConversion {
constexpr qint8 Success = 1;         // image complete, open and rewound
constexpr qint8 FileMissing = -1;    // the HEX file does not exist
constexpr qint8 FileUnreadable = -2; // the HEX file cannot be opened for reading, or is no regular file
                                     // of at most HexFileCheck::MaxHexFileSize bytes
constexpr qint8 NotHexFile = -3;     // one of the first three lines does not begin with ':'
constexpr qint8 ImageFileError = -4; // the image file cannot be opened or written
constexpr qint8 BadRecord = -5;      // no start code, a line longer than the conversion reads (see
                                     // HexRecordLength), wrong length for its count, a non-hex digit, or
                                     // an address record without two data bytes
constexpr qint8 BadChecksum = -6;    // a record's checksum is wrong
constexpr qint8 OutOfRange = -7;     // data outside ImageFirstAddress..ImageLastAddress
constexpr qint8 Overlap = -8;        // two records write the same address

// Byte n of the image belongs at ImageFirstAddress + n; data may lie anywhere in this 1 MiB window.
constexpr quint32 ImageFirstAddress = 0x08000000;
constexpr quint32 ImageLastAddress = 0x080FFFFF;

// The most data bytes of a record line that the window's conversion reads: it takes at most 49
// characters a line, line end included.
constexpr int WindowRecordBytes = 18;
// The most the format allows: the byte count is one byte.
constexpr int MaxRecordBytes = 255;
} // namespace HexConversion

// How long a record line may be. The window keeps the limit it always had; the command-line programs
// take every record the format allows.
enum class HexRecordLength
{
    WindowLimit, // HexConversion::WindowRecordBytes
    Any,         // HexConversion::MaxRecordBytes
};

// What a conversion found beyond its result code.
struct HexConversionDetails
{
    // The records ended with an end-of-file record; without one the file may have been cut short.
    bool endOfFileRecord = false;
    // The line (counted from 1) whose content made the conversion fail; 0 when no line is to blame.
    int failedLine = 0;
    // The format test failed because the file ended before that line.
    bool failedLineMissing = false;
    // A wrong checksum: as the line has it, and as its other bytes ask for.
    quint8 checksumRead = 0;
    quint8 checksumComputed = 0;
    // The failed line is a sound record, only longer than the conversion reads; its data bytes.
    bool recordTooLong = false;
    int tooLongRecordBytes = 0;
    // The most data bytes of a record read (up to the end-of-file record).
    int longestRecord = 0;
};

// Reads the HEX file (file name set, not open) and writes the image into imageFile: every data byte at
// its address (extended linear and extended segment address records honoured), gaps inside the image
// filled with 0xFF. The image file is opened on first use and truncated and reused afterwards; on
// success it is left open at offset 0. After a record-level failure (-5 to -8) or a failed write it is
// empty and closed; after any other failure it is left as it was. The HEX file is closed on return.
// Record-level failures are written to the diagnostic log.
// Details, when asked for, are filled in for every result.
qint8 convertHexFileToImage(QFile *hexFile, QTemporaryFile *imageFile,
                            HexConversionDetails *details = nullptr,
                            HexRecordLength recordLength = HexRecordLength::WindowLimit);

// What a failed conversion means for this file, in words ("the checksum of line 5 is wrong ..."), for
// the window's added line and the command-line programs' refusals.
QString hexConversionReason(qint8 code, const HexConversionDetails &details = HexConversionDetails());

// The same conversion of the HEX file at hexPath, with the image read back into *image (left empty on a
// failure), for programs that keep the image in memory.
qint8 convertHexFileToBytes(const QString &hexPath, QByteArray *image);
