// Reading and writing a virtual board's protection file.
#include "sim/VirtualProtectionFile.h"

#include "sim/VirtualBoardSetup.h"

#include <QFile>
#include <QSaveFile>

namespace {

// The suffix is chopped from the flash file path by its length alone, so that path must end in
// exactly these characters for the result to be right.
constexpr char FlashFileSuffix[] = ".bin";
constexpr char ProtectionFileSuffix[] = ".protection";
// A few lines at most; a larger file is no protection file.
constexpr qint64 MaxFileSize = 4096;

// Unit 3, for example, gives "write-protected@3"; reading and writing both use this one text, so
// they cannot disagree on the form.
QString writeProtectedItem(int unit)
{
    return QStringLiteral("%1@%2").arg(QLatin1String(WriteProtectedWord)).arg(unit);
}

} // namespace

QString virtualProtectionFile(const QString &folder, const QString &serialNumber)
{
    const QString flashFile = virtualFlashFile(folder, serialNumber);
    // A board without a flash file keeps no protection file either: the empty path tells the
    // callers there is nothing to read, write or remove.
    if (flashFile.isEmpty())
        return QString();
    // With ".bin" four characters long, "FOLDER/SERIAL.bin" loses its last four characters and
    // becomes "FOLDER/SERIAL.protection".
    return flashFile.chopped(int(qstrlen(FlashFileSuffix))) + QLatin1String(ProtectionFileSuffix);
}

QByteArray protectionText(const Stm32Protection &protection)
{
    QByteArray text;
    if (protection.readProtected)
        text += QByteArray(ReadProtectedWord) + '\n';
    // Bit n of writeProtectedUnits stands for unit n, written in rising order; bits at or above
    // UnitCount are not written. Read protection with bits 0 and 2 gives
    // "read-protected\nwrite-protected@0\nwrite-protected@2\n", and no protection gives an empty
    // text.
    for (int unit = 0; unit < Stm32Protection::UnitCount; ++unit) {
        if (protection.writeProtectedUnits & (1u << unit))
            text += writeProtectedItem(unit).toLatin1() + '\n';
    }
    return text;
}

Stm32Protection storedVirtualProtection(const QString &folder, const QString &serialNumber,
                                        QStringList *errors)
{
    Stm32Protection protection;
    QFile file(virtualProtectionFile(folder, serialNumber));
    // A missing file is the normal start of an unprotected board: the default value comes back
    // without a message.
    if (file.fileName().isEmpty() || !file.exists())
        return protection;
    // The size limit keeps readAll from taking in a large file. errors is appended to without a
    // check, so it must not be null.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileSize) {
        errors->append(QStringLiteral("%1 is no readable protection file of at most %2 bytes")
                           .arg(file.fileName())
                           .arg(MaxFileSize));
        return protection;
    }
    // A final newline leaves an empty last piece, which the empty-line check skips; trimming also
    // accepts "\r\n" endings and spaces around a word.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromLatin1(lines.at(i)).trimmed();
        if (line.isEmpty())
            continue;
        if (line == QLatin1String(ReadProtectedWord)) {
            protection.readProtected = true;
            continue;
        }
        bool known = false;
        // The search stops at the first unit whose text matches. "write-protected@07", or a unit
        // at or above UnitCount, matches none and is reported. A repeated line only sets the same
        // bit again.
        for (int unit = 0; unit < Stm32Protection::UnitCount && !known; ++unit) {
            known = line == writeProtectedItem(unit);
            if (known)
                protection.writeProtectedUnits |= 1u << unit;
        }
        // A bad line is reported with its 1-based line number and then skipped, so the lines that
        // do parse still take effect.
        if (!known)
            errors->append(QStringLiteral("%1, line %2 (\"%3\") is neither %4 nor %5@UNIT with UNIT 0 to %6")
                               .arg(file.fileName())
                               .arg(i + 1)
                               .arg(line, QLatin1String(ReadProtectedWord), QLatin1String(WriteProtectedWord))
                               .arg(Stm32Protection::UnitCount - 1));
    }
    return protection;
}

bool saveVirtualProtection(const QString &folder, const QString &serialNumber,
                           const Stm32Protection &protection)
{
    const QString path = virtualProtectionFile(folder, serialNumber);
    // Without a flash file there is nothing to keep, so this counts as success.
    if (path.isEmpty())
        return true;
    // A file that is already absent counts as removed.
    if (!protection.any())
        return !QFile::exists(path) || QFile::remove(path);
    // QSaveFile writes to a temporary file and replaces the old one only on commit, so a failed
    // write leaves the previous protection in place.
    QSaveFile file(path);
    // The && chain stops at the first failure. write returns -1 on an error, and commit is reached
    // only after open and write have succeeded.
    return file.open(QIODevice::WriteOnly) && file.write(protectionText(protection)) >= 0 && file.commit();
}
