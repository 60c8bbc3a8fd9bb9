// The terminal's width from the kernel; times in the forms the progress rows and summaries use.
#include "tools/zelvan-cli/ProgressText.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace ProgressText {

namespace {
constexpr int DefaultColumns = 80;
} // namespace

int terminalColumns()
{
    struct winsize size = {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultColumns;
}

QString clock(qint64 ms)
{
    const qint64 seconds = (ms + 500) / 1000;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace ProgressText
