/*
 * A leading dot rules out ".", ".." and hidden names; Linux forbids only '/' and NUL.
 */
#include "platform/FileName.h"

#include <QString>

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QChar(0));
}
