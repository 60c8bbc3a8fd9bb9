// The answer is awaited in the event loop, so that the stop signal is heard while the user thinks.
#include "tools/zelvan-cli/Confirmation.h"

#include "app/StopSignal.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTextStream>
#include <unistd.h>

namespace {
// Longer answers are no answers.
constexpr int MaxAnswerLength = 64;
} // namespace

Answer askYesNo(const QString &question, StopSignal &stop)
{
    QTextStream(stderr) << question << " [y/N] " << Qt::flush;
    if (stop.received())
        return Answer::Stopped;
    QByteArray line;
    bool ended = false;
    QEventLoop loop;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char byte = 0;
        // One byte at a time, so that nothing after the line is taken from whoever reads next.
        const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
        if (count <= 0 || byte == '\n') {
            ended = true;
            loop.quit();
        } else if (line.size() <= MaxAnswerLength) {
            line.append(byte);
        }
    });
    QObject::connect(&stop, &StopSignal::stopRequested, &loop, &QEventLoop::quit);
    loop.exec();
    if (!ended) {
        QTextStream(stderr) << '\n';
        return Answer::Stopped;
    }
    const QString answer = QString::fromLocal8Bit(line).trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes") ? Answer::Yes : Answer::No;
}
