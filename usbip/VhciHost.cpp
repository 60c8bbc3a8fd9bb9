// vhci-hcd's sysfs files: status (a table of ports), attach and detach.
#include "usbip/VhciHost.h"

#include "usbip/UsbIpProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A port of the status table with nothing attached (VDEV_ST_NULL).
constexpr int FreePortState = 4;
// Only lines whose first column is this hub name are scanned for a free port.
constexpr char HighSpeedHub[] = "hs";

} // namespace

// The attach file is checked before the user, so a missing module is reported even to root. On
// success *error is left untouched.
bool VhciHost::usable(QString *error) const
{
    if (!QFileInfo(QDir(m_Folder).filePath(QStringLiteral("attach"))).exists()) {
        *error = QStringLiteral("no vhci-hcd here (%1 is missing): load the kernel module with "
                                "'modprobe vhci-hcd' as root")
                     .arg(m_Folder);
        return false;
    }
    if (::geteuid() != 0) {
        *error = QStringLiteral("attaching boards to vhci-hcd needs root (%1/attach is root's); run as root")
                     .arg(m_Folder);
        return false;
    }
    return true;
}

int VhciHost::freePort(QString *error) const
{
    QFile status(QDir(m_Folder).filePath(QStringLiteral("status")));
    if (!status.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(status.fileName(), status.errorString());
        return -1;
    }
    // "hub port sta spd dev sockfd local_busid", one port a line.
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // simplified() trims the line and collapses runs of blanks, so the columns split on single
        // spaces. The header line ("hub" ≠ "hs") and the empty piece after the final newline fail
        // the test below and are skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3 || fields.at(0) != HighSpeedHub)
            continue;
        bool portValid = false;
        bool stateValid = false;
        const int port = fields.at(1).toInt(&portValid);
        // The first valid line in the file with the free state wins. A malformed number on a line
        // skips that line instead of failing the call.
        const int state = fields.at(2).toInt(&stateValid);
        if (portValid && stateValid && state == FreePortState)
            return port;
    }
    *error = QStringLiteral("no free port on vhci-hcd (%1 shows every high-speed port in use)")
                 .arg(status.fileName());
    return -1;
}

bool VhciHost::attach(int port, int socket, quint32 devid, QString *error) const
{
    // Writes "port socket devid speed". For example, port 3, socket 7 and bus 1 address 2 give "3
    // 7 65538 2".
    return writeFile("attach",
                     QByteArray::number(port) + ' ' + QByteArray::number(socket) + ' ' +
                         QByteArray::number(devid) + ' ' + QByteArray::number(UsbIp::SpeedFull),
                     error);
}

bool VhciHost::detach(int port, QString *error) const
{
    return writeFile("detach", QByteArray::number(port), error);
}

// Sends the text in a single write() call to a raw descriptor, so the file receives it as one
// write and a failure keeps its errno. O_CLOEXEC keeps the descriptor out of child processes.
bool VhciHost::writeFile(const char *name, const QByteArray &text, QString *error) const
{
    const QByteArray path = QFile::encodeName(QDir(m_Folder).filePath(QLatin1String(name)));
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(QFile::decodeName(path), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
    // errno is saved before close(), which may overwrite it.
    const int writeError = errno;
    ::close(fd);
    // A short write also counts as failure and is reported as EIO, since errno then carries no
    // reason.
    if (written != text.size()) {
        *error = QStringLiteral("writing \"%1\" to %2 failed: %3")
                     .arg(QString::fromLatin1(text), QFile::decodeName(path),
                          QString::fromLocal8Bit(strerror(written < 0 ? writeError : EIO)));
        return false;
    }
    return true;
}
