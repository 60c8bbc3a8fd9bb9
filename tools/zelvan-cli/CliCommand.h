// One call of zelvan-cli as its command line asks for it.
#pragma once

#include "firmware/BootEntry.h"

#include <QString>
#include <QStringList>

struct CliCommand
{
    enum class Name
    {
        List,
        Flash,
        Reset,
        Console,
        Read,
        Unprotect,
    };

    Name name = Name::List;
    bool json = false;       // list
    QString hexFile;         // flash, read
    QStringList boards;      // flash, unprotect: any number; reset, console, read: at most one
    bool all = false;        // flash, unprotect
    bool verify = false;     // flash
    bool quiet = false;      // flash
    bool allowNoEof = false; // flash: a file without its end-of-file record is written all the same
    bool tlv = false;        // console
    bool timestamps = false;
    QString logFile;
    qint64 size = 0;          // read: bytes from the flash base, 0 for the whole flash
    bool force = false;       // read: overwrite the file
    bool liftRead = false;    // unprotect --read
    bool liftWrite = false;   // unprotect --write
    bool yes = false;         // unprotect: no question asked
    int seconds = 0;          // console: ends after this many seconds; 0: only on a signal
    bool noBootLines = false; // flash, read, unprotect: BOOT0 set by hand; no line is driven
    bool noGo = false;        // with noBootLines: the board stays in its bootloader at the end

    BootEntry bootEntry() const
    {
        if (!noBootLines)
            return BootEntry::Lines;
        return noGo ? BootEntry::ByHand : BootEntry::ByHandThenGo;
    }
};
