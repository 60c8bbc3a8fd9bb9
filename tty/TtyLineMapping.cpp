// Parsing ZELVAN_TTY_LINES.
#include "tty/TtyLineMapping.h"

#include <sys/ioctl.h>

namespace {

bool parseLine(QString word, TtyLineMapping::Line *line)
{
    // A leading '!' inverts the line; the rest is trimmed again, so "! rts" parses like "!rts".
    line->inverted = word.startsWith(QLatin1Char('!'));
    if (line->inverted)
        word = word.mid(1).trimmed();
    if (word == QLatin1String("rts"))
        line->signal = TIOCM_RTS;
    else if (word == QLatin1String("dtr"))
        line->signal = TIOCM_DTR;
    else
        return false;
    return true;
}

} // namespace

TtyLineMapping TtyLineMapping::standard()
{
    // The mapping used when the text gives no entries or is rejected: DTR plain and RTS inverted.
    return TtyLineMapping{Line{TIOCM_DTR, false}, Line{TIOCM_RTS, true}};
}

TtyLineMapping TtyLineMapping::parse(const QString &text, QString *error)
{
    TtyLineMapping mapping = standard();
    // The whole text is lowercased, so "RESET=RTS" is accepted. A later entry for the same name
    // overrides an earlier one: "reset=rts,reset=dtr" ends with DTR.
    for (const QString &entry : text.toLower().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char('='), 0, 0).trimmed();
        const QString value = entry.section(QLatin1Char('='), 1).trimmed();
        Line *line = name == QLatin1String("reset")   ? &mapping.reset
                     : name == QLatin1String("boot0") ? &mapping.boot0
                                                      : nullptr;
        // Entries of only spaces, as in "reset=dtr, ,", are skipped rather than refused.
        if (entry.trimmed().isEmpty())
            continue;
        if (!line || !entry.contains(QLatin1Char('=')) || !parseLine(value, line)) {
            *error = QStringLiteral("\"%1\" is not reset=SIGNAL or boot0=SIGNAL with SIGNAL one of rts, dtr, "
                                    "!rts, !dtr")
                         .arg(entry.trimmed());
            // One bad entry discards the whole text, and none of the earlier entries is kept.
            return standard();
        }
    }
    // Only the signals are compared, not inversion, so "reset=rts,boot0=!rts" is refused. The
    // check runs after all entries because a later entry can override an earlier one.
    if (mapping.reset.signal == mapping.boot0.signal) {
        *error = QStringLiteral("RESET and BOOT0 cannot share one signal");
        return standard();
    }
    return mapping;
}
