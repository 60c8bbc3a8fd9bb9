// One call of zelvan-cli as its command line asks for it.
#pragma once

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
    };

    Name name = Name::List;
    bool json = false;   // list
    QString hexFile;     // flash
    QStringList boards;  // flash: any number; reset, console: at most one
    bool all = false;    // flash
    bool verify = false; // flash
    bool quiet = false;  // flash
    bool tlv = false;    // console
    bool timestamps = false;
    QString logFile;
};
