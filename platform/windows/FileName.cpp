// The rules of Windows' file names: no reserved characters or control characters, no trailing dot or
// blank (Windows drops them, so two names would meet in one file), and no device name, also with an
// extension ("con.txt" is the console).
#include "platform/FileName.h"

#include <QRegularExpression>
#include <QString>

bool isPlainFileName(const QString &name)
{
    static const QRegularExpression refused(QStringLiteral(R"([\x00-\x1f<>:"/\\|?*])"));
    static const QRegularExpression device(QStringLiteral(R"(^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\..*)?$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.endsWith(QLatin1Char('.')) &&
           !name.endsWith(QLatin1Char(' ')) && !name.contains(refused) && !name.contains(device);
}
