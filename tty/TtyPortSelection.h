// Which serial ports the `tty` back end lists, and in which order.
#pragma once

#include "serial/UsbIdList.h"
#include "tty/TtyPortRecord.h"

#include <QStringList>
#include <QVector>

struct ListedTtyPort
{
    TtyPortRecord record;
    // Listed for its USB IDs, as one of the boards' bridges (whose GPIO pins may carry the boot lines).
    bool bridge = false;
};

// The USB ports whose IDs are among `ids`, and the character devices that the patterns name (paths or
// globs such as /dev/ttyACM*; symbolic links such as /dev/serial/by-id/... count as the port they point
// to); character devices that are no serial ports, such as /dev/ptmx, are left out. Each port is listed once,
// USB ports first in the order of their place on the bus, then the others by path. A port named by a pattern
// that is also a USB port keeps that port's record.
QVector<ListedTtyPort> selectTtyPorts(const QVector<TtyPortRecord> &usbPorts, const QVector<UsbId> &ids,
                                      const QStringList &patterns);

// The patterns of a comma list (blanks around each ignored, empty entries left out).
QStringList ttyPortPatterns(const QString &list);

// What is wrong with the patterns that name one port by its path: "PATH does not exist", "PATH is no
// serial port" (a file, or a node such as /dev/ptmx). Globs are not judged: they may match later.
QStringList ttyPatternProblems(const QStringList &patterns);
