// The update's messages are "<br><b>TEXT</b>\n" with red ones framed by ESC[31m and ESC[0m; the
// progress row is a "*" per block after "Write Firmware File:".
#include "tools/zelvan-cli/UpdateMessages.h"

#include "firmware/BootloaderStateMachine.h"

namespace {

constexpr char WriteStartText[] = "Write Firmware File:";
constexpr char RedStart[] = "\x1b[31m";
constexpr char ColourEnd[] = "\x1b[0m";
constexpr char FailureEndText[] = "Bootloader IDEL ->";
constexpr char ErasedText[] = "the flash was erased;";
constexpr char ProgressMark = '*';
constexpr char HintPrefix[] = "Bootloader Hint -> ";

} // namespace

void UpdateMessages::append(const QByteArray &consoleText)
{
    m_Text.append(consoleText);
}

bool UpdateMessages::writeStarted() const
{
    return m_Text.contains(WriteStartText);
}

int UpdateMessages::blocksWritten() const
{
    const int start = m_Text.indexOf(WriteStartText);
    if (start < 0)
        return 0;
    // The row opens with one star of its own before the first block is acknowledged.
    return qMax(0, int(m_Text.mid(start).count(ProgressMark)) - 1);
}

QStringList UpdateMessages::redMessages() const
{
    QStringList messages;
    int from = 0;
    while ((from = m_Text.indexOf(RedStart, from)) >= 0) {
        from += int(sizeof RedStart) - 1;
        const int end = m_Text.indexOf(ColourEnd, from);
        if (end < 0)
            break;
        // Console text is Latin-1 ("µ" is one byte).
        messages.append(QString::fromLatin1(m_Text.mid(from, end - from)));
        from = end;
    }
    return messages;
}

QString UpdateMessages::protectionHint() const
{
    const QByteArray hint = BootloaderStateMachine::ProtectionHint;
    if (!m_Text.contains(hint))
        return QString();
    return QString::fromLatin1(hint.mid(hint.startsWith(HintPrefix) ? int(qstrlen(HintPrefix)) : 0));
}

QString UpdateMessages::failureReason() const
{
    for (const QString &message : redMessages()) {
        if (!message.startsWith(QLatin1String(FailureEndText)) &&
            !message.startsWith(QLatin1String(ErasedText)))
            return message;
    }
    return QString();
}
