// The answer is awaited in the event loop, so that the stop signal is heard while the user thinks.
#include "tools/zelvan-cli/Confirmation.h"

#include "platform/LineInput.h"
#include "platform/StopSignal.h"

#include <QEventLoop>
#include <QTextStream>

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
    LineInput input(MaxAnswerLength + 1);
    QObject::connect(&input, &LineInput::finished, &loop, [&](const QByteArray &answer) {
        line = answer;
        ended = true;
        loop.quit();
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
