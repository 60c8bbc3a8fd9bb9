// Which modem line drives RESET and which BOOT0, and whether each is inverted: ZELVAN_TTY_LINES (and
// ZELVAN_COM_LINES on Windows).
#pragma once

#include <QString>
#include <QStringList>

struct SerialLineMapping
{
    struct Line
    {
        int signal; // ModemLines::Rts or ModemLines::Dtr
        bool inverted;

        bool operator==(const Line &other) const
        {
            return signal == other.signal && inverted == other.inverted;
        }
    };

    // The common wiring, DTR straight to NRST and RTS straight to BOOT0: an asserted DTR pulls NRST
    // low (reset), and BOOT0 goes high (bootloader) when RTS is released.
    static SerialLineMapping standard();

    // "reset=SIGNAL,boot0=SIGNAL" with SIGNAL one of rts, dtr, !rts, !dtr (the "!" inverts), blanks
    // ignored; an entry left out keeps its standard line. An empty text is the standard mapping. A text
    // that does not parse, or puts both on one signal, gives the standard mapping and a message in
    // *error.
    static SerialLineMapping parse(const QString &text, QString *error);

    Line reset;
    Line boot0;
};
