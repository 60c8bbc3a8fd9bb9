// The check a HEX file passes in the command-line programs before they touch a board or raise a request:
// the file must be readable, a sound Intel HEX file of any record length, hold data, and end with its
// end-of-file record unless the caller allows a file without one. zelvan-cli and zelvan-request share it,
// so that a file one refuses is not taken by the other.
#pragma once

#include <QString>

class QTemporaryFile;

struct HexFileAdmission
{
    enum class Verdict
    {
        Accepted,
        Unreadable, // missing, no regular file, too large, or cannot be opened
        Refused,    // empty, no HEX file, a broken record, no data, or cut short
    };

    Verdict verdict = Verdict::Refused;
    // Why not, as a sentence that names the file as it was given.
    QString reason;
    // The file's absolute path, for programs that hand it on.
    QString path;
    qint64 imageBytes = 0;
    // The most data bytes of a record in the file.
    int longestRecord = 0;

    bool accepted() const { return verdict == Verdict::Accepted; }
};

// Checks the file named fileArgument and converts it into image (left open at offset 0 when accepted).
HexFileAdmission admitHexFile(const QString &fileArgument, bool allowNoEof, QTemporaryFile *image);
