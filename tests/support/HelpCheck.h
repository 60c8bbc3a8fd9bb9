// What keeps a tool's --help from an 80-column terminal and from the man page made of it: lines of 80
// characters or more, and a usage line that names the program by the path it was started from.
#pragma once

#include <QString>
#include <QStringList>

// One entry per fault, with the line it was found in; empty when the help is fine.
inline QStringList helpFaults(const QString &help, const QString &program)
{
    QStringList faults;
    const QStringList lines = help.split(QLatin1Char('\n'));
    if (!lines.first().startsWith(QStringLiteral("Usage: %1 ").arg(program)))
        faults << QStringLiteral("usage line: ") + lines.first();
    for (const QString &line : lines) {
        if (line.size() >= 80)
            faults << QStringLiteral("%1 characters: %2").arg(line.size()).arg(line);
    }
    return faults;
}
