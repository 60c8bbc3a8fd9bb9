// Parsing the line mapping (ZELVAN_TTY_LINES, ZELVAN_COM_LINES).
#include "serial/SerialLineMapping.h"

#include "serial/ModemLines.h"

namespace {

// Sets inverted from a leading '!', then drops it and any blanks after it, so "! rts" reads as RTS
// inverted. On a word that is neither rts nor dtr it returns false, possibly with inverted already
// changed; parse then throws the whole mapping away.
bool parseLine(QString word, SerialLineMapping::Line *line)
{
    line->inverted = word.startsWith(QLatin1Char('!'));
    if (line->inverted)
        word = word.mid(1).trimmed();
    if (word == QLatin1String("rts"))
        line->signal = ModemLines::Rts;
    else if (word == QLatin1String("dtr"))
        line->signal = ModemLines::Dtr;
    else
        return false;
    return true;
}

} // namespace

SerialLineMapping SerialLineMapping::standard()
{
    return SerialLineMapping{Line{ModemLines::Dtr, false}, Line{ModemLines::Rts, true}};
}

SerialLineMapping SerialLineMapping::parse(const QString &text, QString *error)
{
    // Starts from the standard mapping so that an entry left out keeps its line; a later entry for
    // the same name overrides an earlier one.
    SerialLineMapping mapping = standard();
    // The text is lowered once here, so "RESET=RTS" parses as well.
    for (const QString &entry : text.toLower().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char('='), 0, 0).trimmed();
        const QString value = entry.section(QLatin1Char('='), 1).trimmed();
        Line *line = name == QLatin1String("reset")   ? &mapping.reset
                     : name == QLatin1String("boot0") ? &mapping.boot0
                                                      : nullptr;
        if (entry.trimmed().isEmpty())
            continue;
        if (!line || !entry.contains(QLatin1Char('=')) || !parseLine(value, line)) {
            *error = QStringLiteral("\"%1\" is not reset=SIGNAL or boot0=SIGNAL with SIGNAL one of rts, dtr, "
                                    "!rts, !dtr")
                         .arg(entry.trimmed());
            return standard();
        }
    }
    // Checked after all entries, so one entry can clash with a standard line: "reset=rts" alone
    // leaves boot0 on RTS and fails here.
    if (mapping.reset.signal == mapping.boot0.signal) {
        *error = QStringLiteral("RESET and BOOT0 cannot share one signal");
        return standard();
    }
    return mapping;
}
