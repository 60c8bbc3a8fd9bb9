// One check of a HEX file for every command-line program.
#include "firmware/HexFileAdmission.h"

#include "firmware/HexFileCheck.h"
#include "firmware/IntelHexConverter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

// Only verdict and reason are set; path, imageBytes and longestRecord keep their defaults of empty
// and 0.
HexFileAdmission refusal(HexFileAdmission::Verdict verdict, const QString &reason)
{
    HexFileAdmission admission;
    admission.verdict = verdict;
    admission.reason = reason;
    return admission;
}

} // namespace

HexFileAdmission admitHexFile(const QString &fileArgument, bool allowNoEof, QTemporaryFile *image)
{
    using Verdict = HexFileAdmission::Verdict;
    const QFileInfo file(fileArgument);
    // The kind and size checks come before any open, so a FIFO, a device or an oversized file is
    // never read; too large counts as unreadable, while an empty file is refused.
    if (!file.exists())
        return refusal(Verdict::Unreadable, QStringLiteral("file not found: %1").arg(fileArgument));
    if (!file.isFile())
        return refusal(Verdict::Unreadable, QStringLiteral("not a file: %1").arg(fileArgument));
    if (file.size() > HexFileCheck::MaxHexFileSize)
        return refusal(Verdict::Unreadable,
                       QStringLiteral("too large for a HEX file (%1 bytes, at most %2): %3")
                           .arg(file.size())
                           .arg(HexFileCheck::MaxHexFileSize)
                           .arg(fileArgument));
    if (file.size() == 0)
        return refusal(Verdict::Refused, QStringLiteral("%1 is empty").arg(fileArgument));
    // The path handed on is absolute, with no "." or ".." parts, so it still names the same file
    // after the working directory changes.
    const QString path = QDir::cleanPath(file.absoluteFilePath());
    QFile hexFile(path);
    HexConversionDetails details;
    // Any lets the command-line programs take records of up to 255 data bytes, each line read
    // whole.
    const qint8 converted = convertHexFileToImage(&hexFile, image, &details, HexRecordLength::Any);
    // The file can still vanish or become unreadable after the checks above; that counts as
    // unreadable, not refused.
    if (converted == HexConversion::FileMissing || converted == HexConversion::FileUnreadable)
        return refusal(
            Verdict::Unreadable,
            QStringLiteral("cannot read %1: %2").arg(fileArgument, hexConversionReason(converted)));
    // For example, a wrong checksum gives code -6 and a reason that names the line and both
    // checksum bytes.
    if (converted != HexConversion::Success)
        return refusal(Verdict::Refused,
                       QStringLiteral("%1 is refused by the HEX conversion with code %2: %3")
                           .arg(fileArgument)
                           .arg(converted)
                           .arg(hexConversionReason(converted, details)));
    // A file holding only an end-of-file record converts successfully but leaves an empty image.
    if (image->size() == 0)
        return refusal(Verdict::Refused, QStringLiteral("%1 holds no data to write").arg(fileArgument));
    // A download or a copy cut short loses its last record first.
    if (!details.endOfFileRecord && !allowNoEof)
        return refusal(
            Verdict::Refused,
            QStringLiteral("%1 has no end-of-file record: the file may be cut short (--allow-no-eof "
                           "writes it all the same)")
                .arg(fileArgument));
    // The image stays open at offset 0, as the successful conversion left it.
    HexFileAdmission admission;
    admission.verdict = Verdict::Accepted;
    admission.path = path;
    admission.imageBytes = image->size();
    admission.longestRecord = details.longestRecord;
    return admission;
}
