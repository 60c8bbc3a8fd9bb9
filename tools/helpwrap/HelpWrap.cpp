// Greedy word wrap, line by line.
#include "tools/helpwrap/HelpWrap.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Where continued lines start: under a table row's description, else at the line's own indentation.
int hangingIndent(const QString &line)
{
    static const QRegularExpression tableRow(QStringLiteral("^ +\\S.*?\\S {2,}(?=\\S)"));
    const QRegularExpressionMatch row = tableRow.match(line);
    if (row.hasMatch())
        return row.capturedLength();
    int indent = 0;
    while (indent < line.size() && line.at(indent) == QLatin1Char(' '))
        ++indent;
    return indent;
}

QString wrapLine(const QString &line, int width)
{
    if (line.size() <= width)
        return line;
    const int indent = hangingIndent(line);
    QStringList rows;
    QString row = line.left(indent);
    const QString margin(indent, QLatin1Char(' '));
    bool rowHasWord = false;
    for (const QString &word : line.mid(indent).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (rowHasWord && row.size() + 1 + word.size() > width) {
            rows.append(row);
            row = margin;
            rowHasWord = false;
        }
        row += (rowHasWord ? QStringLiteral(" ") : QString()) + word;
        rowHasWord = true;
    }
    rows.append(row);
    return rows.join(QLatin1Char('\n'));
}

} // namespace

QString wrapHelp(const QString &text, int width)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = wrapLine(line, width);
    return lines.join(QLatin1Char('\n'));
}

QString programHelp(const QCommandLineParser &parser, int width)
{
    // Qt names the program by the path it was started from, which says nothing on a terminal or in a man
    // page.
    QString help = parser.helpText();
    const QString started = QStringLiteral("Usage: ") + QCoreApplication::arguments().value(0);
    if (help.startsWith(started))
        help.replace(0, started.size(), QStringLiteral("Usage: ") + QCoreApplication::applicationName());
    return wrapHelp(help, width);
}
