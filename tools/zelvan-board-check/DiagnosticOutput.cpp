// A Qt message handler: the lines come from the diagnostic log (app/log), which colours them for a
// developer's terminal; a bug report pasted from a file or a pipe must not carry the escapes.
#include "tools/zelvan-board-check/DiagnosticOutput.h"
#include "platform/Terminal.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <cstdio>

namespace {

bool showStatus = false;
bool colour = false;

void writeDiagnostic(QtMsgType, const QMessageLogContext &, const QString &message)
{
    static const QRegularExpression escapes(QStringLiteral("\x1b\\[[0-9;]*m"));
    QString line = message;
    if (!colour)
        line.remove(escapes);
    if (!showStatus && line.startsWith(QLatin1String("STATUS[")))
        return;
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void routeDiagnostics(bool verbose)
{
    showStatus = verbose;
    colour = Terminal::isTerminal(Terminal::Stream::Error);
    qInstallMessageHandler(writeDiagnostic);
}
