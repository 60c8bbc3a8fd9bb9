// Finding out whether another program holds a serial port, without opening it: an open of a tty raises
// RTS and DTR on the board of whoever holds it, and detaching its driver hangs that program up.
#pragma once

// The line for a port another program holds, which the back ends give with what is found here.
#include "serial/PortBusyMessage.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

struct PortHolder
{
    enum class Kind
    {
        Lock,     // a flock, fcntl or open-file-description lock on the node (/proc/locks)
        LockFile, // a UUCP lock file whose process lives
        Open,     // a process that has the node open, locked or not
    };
    Kind kind = Kind::Open;
    qint64 pid = 0;  // 0 when the system does not tell
    QString program; // the process's name, empty when unknown
    QString detail;  // the kind of lock ("flock", "fcntl"), or the lock file's path

    // "lock (flock) of process 1234 (picocom)", "lock file /var/lock/LCK..ttyUSB0 of process 99 (minicom)",
    // "open in process 4321 (screen)".
    QString describe() const;
};

// Where the system tells; tests point them at folders of their own.
struct PortHolderSources
{
    QString proc = QStringLiteral("/proc");
    QStringList lockFolders = {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};
};

// Whether another program holds the character device `node`, and which, judged from the locks the
// kernel lists, live UUCP lock files, and the open descriptors of the processes this user may look into
// (all of them for root). This process's own descriptors do not count, its locks do: a back end knows
// its own handles, and a lock is a claim whoever made it. False when the node cannot be looked at (it
// is gone, or is no character device): the open that follows says why. Reads only; takes a few
// milliseconds on a desktop's process count.
bool findPortHolder(const QString &node, PortHolder *holder,
                    const PortHolderSources &sources = PortHolderSources());
