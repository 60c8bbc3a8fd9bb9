// Locks, lock files and open descriptors of a serial port, read from /proc and the lock folders.
#include "portholders/PortHolders.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A UUCP lock file holds a pid as ten ASCII digits and a line end, or (the old way) as a binary int.
constexpr qint64 MaxLockFileSize = 64;
constexpr int BinaryPidSize = 4;
constexpr qint64 MaxLineLength = 1024;

bool processLives(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // EPERM: it lives, under another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QString programOf(const PortHolderSources &sources, qint64 pid)
{
    if (pid <= 0)
        return QString();
    QFile comm(QStringLiteral("%1/%2/comm").arg(sources.proc).arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readLine(MaxLineLength)).trimmed();
}

// The kernel's name of a lock kind in the words of the calls that take it.
QString lockKind(const QByteArray &kernelName)
{
    if (kernelName == "FLOCK")
        return QStringLiteral("flock");
    if (kernelName == "POSIX")
        return QStringLiteral("fcntl");
    if (kernelName == "OFDLCK")
        return QStringLiteral("fcntl, open file description");
    return QString::fromLatin1(kernelName).toLower();
}

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 2345 00:05:1234 0 EOF"; waiters have "->" after the
// number and hold nothing yet. The device is the inode's file system's, in hex, the inode in decimal.
bool lockHolder(const QString &proc, const struct stat &node, PortHolder *holder)
{
    QFile locks(proc + QStringLiteral("/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // Files of /proc tell no size, so QFile's atEnd() cannot be relied upon: the whole table is read.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) == "->")
            continue;
        const QList<QByteArray> place = fields.at(5).split(':');
        if (place.size() != 3)
            continue;
        bool ok[3] = {false, false, false};
        const uint fsMajor = place.at(0).toUInt(&ok[0], 16);
        const uint fsMinor = place.at(1).toUInt(&ok[1], 16);
        const qulonglong inode = place.at(2).toULongLong(&ok[2], 10);
        if (!ok[0] || !ok[1] || !ok[2] || fsMajor != major(node.st_dev) || fsMinor != minor(node.st_dev) ||
            inode != qulonglong(node.st_ino))
            continue;
        holder->kind = PortHolder::Kind::Lock;
        holder->pid = qMax<qint64>(fields.at(4).toLongLong(), 0);
        holder->detail = lockKind(fields.at(1));
        return true;
    }
    return false;
}

bool lockFileHolder(const PortHolderSources &sources, const QString &node, PortHolder *holder)
{
    const QString name = QStringLiteral("LCK..") + QFileInfo(node).fileName();
    for (const QString &folder : sources.lockFolders) {
        QFile file(folder + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.read(MaxLockFileSize);
        bool ascii = false;
        qint64 pid = content.trimmed().toLongLong(&ascii);
        if (!ascii && content.size() == BinaryPidSize) {
            qint32 binary = 0;
            std::memcpy(&binary, content.constData(), sizeof binary);
            pid = binary;
        }
        // A lock file left by a process that ended holds nothing (the UUCP rule: it may be removed).
        if (!processLives(pid))
            continue;
        holder->kind = PortHolder::Kind::LockFile;
        holder->pid = pid;
        holder->detail = file.fileName();
        return true;
    }
    return false;
}

// A descriptor of another process on the same character device, under any path (a symlink of
// /dev/serial/by-id, a node of its own). Only links into /dev are looked at further: a stat of the others
// could wait on a network file system.
bool openHolder(const QString &proc, const struct stat &node, PortHolder *holder)
{
    const QByteArray procPath = QFile::encodeName(proc);
    DIR *processes = ::opendir(procPath.constData());
    if (!processes)
        return false;
    const qint64 self = ::getpid();
    bool found = false;
    while (!found) {
        const dirent *process = ::readdir(processes);
        if (!process)
            break;
        char *end = nullptr;
        const long long pid = std::strtoll(process->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const QByteArray fdFolder = procPath + '/' + process->d_name + "/fd";
        DIR *descriptors = ::opendir(fdFolder.constData());
        // Another user's process, or one that just ended.
        if (!descriptors)
            continue;
        while (const dirent *descriptor = ::readdir(descriptors)) {
            if (descriptor->d_name[0] == '.')
                continue;
            const QByteArray link = fdFolder + '/' + descriptor->d_name;
            char target[16] = {};
            const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
            if (length < 5 || std::strncmp(target, "/dev/", 5) != 0)
                continue;
            struct stat opened = {};
            if (::stat(link.constData(), &opened) == 0 && S_ISCHR(opened.st_mode) &&
                opened.st_rdev == node.st_rdev) {
                holder->kind = PortHolder::Kind::Open;
                holder->pid = pid;
                found = true;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return found;
}

} // namespace

QString PortHolder::describe() const
{
    QString who = pid > 0 ? QStringLiteral("process %1").arg(pid) : QStringLiteral("a process");
    if (!program.isEmpty())
        who += QStringLiteral(" (%1)").arg(program);
    switch (kind) {
    case Kind::Lock:
        return QStringLiteral("lock (%1) of %2").arg(detail, who);
    case Kind::LockFile:
        return QStringLiteral("lock file %1 of %2").arg(detail, who);
    case Kind::Open:
        break;
    }
    return QStringLiteral("open in %1").arg(who);
}

bool findPortHolder(const QString &node, PortHolder *holder, const PortHolderSources &sources)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(node).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    PortHolder found;
    if (!lockHolder(sources.proc, status, &found) && !lockFileHolder(sources, node, &found) &&
        !openHolder(sources.proc, status, &found))
        return false;
    found.program = programOf(sources, found.pid);
    *holder = found;
    return true;
}
