// Which boards a command works on, from the boards plugged in and the --board and --all options.
#pragma once

#include "usb/DeviceInfo.h"

#include <QList>
#include <QString>
#include <QStringList>

struct BoardChoice
{
    QStringList serialNumbers; // in the order named, or in list order for --all
    int exitCode = 0;          // CliExit::NoSuchBoard when nothing is chosen
    QString error;             // says which boards there are
};

// Named boards must all be plugged in. Without names: --all takes every board, otherwise a single board
// is taken and several are refused.
BoardChoice chooseBoards(const QList<DeviceInfo> &plugged, const QStringList &named, bool all);
