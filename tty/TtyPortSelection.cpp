// Choosing and ordering the ports the `tty` back end lists.
#include "tty/TtyPortSelection.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <glob.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// "1-2.3" as the numbers 2, 3 after the bus, so that port 10 comes after port 9.
QVector<int> portNumbers(const QString &usbPlace)
{
    QVector<int> numbers;
    const QString ports = usbPlace.section(QLatin1Char('-'), 1);
    for (const QString &part : ports.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        numbers.append(part.toInt());
    return numbers;
}

bool listOrder(const ListedTtyPort &a, const ListedTtyPort &b)
{
    const TtyPortRecord &x = a.record;
    const TtyPortRecord &y = b.record;
    if (x.usb != y.usb)
        return x.usb;
    if (!x.usb)
        return x.path < y.path;
    if (x.busNumber != y.busNumber)
        return x.busNumber < y.busNumber;
    const QVector<int> xPorts = portNumbers(x.usbPlace);
    const QVector<int> yPorts = portNumbers(y.usbPlace);
    if (xPorts != yPorts)
        return std::lexicographical_compare(xPorts.begin(), xPorts.end(), yPorts.begin(), yPorts.end());
    if (x.interfaceNumber != y.interfaceNumber)
        return x.interfaceNumber < y.interfaceNumber;
    return x.path < y.path;
}

// Whether a character device is a serial port, judged without opening it (an open of /dev/ptmx makes a
// new pseudo-terminal; other devices do worse): the ends of pseudo-terminals (UNIX98 majors 136 to 143)
// and the ttys that drivers register in sysfs. Major 5 holds /dev/tty, /dev/console and /dev/ptmx, which
// are no ports.
bool isSerialPort(dev_t device)
{
    const unsigned int majorNumber = major(device);
    if (majorNumber == 5)
        return false;
    if (majorNumber >= 136 && majorNumber <= 143)
        return true;
    const QString sysfs = QStringLiteral("/sys/dev/char/%1:%2").arg(majorNumber).arg(minor(device));
    // Without sysfs there is nothing to judge by.
    if (!QFileInfo::exists(QStringLiteral("/sys/dev/char")))
        return true;
    return QFileInfo(sysfs).canonicalFilePath().contains(QLatin1String("/tty/"));
}

// The serial ports a pattern names now, by their real paths.
QStringList devicesNamed(const QString &pattern)
{
    QStringList devices;
    glob_t found{};
    if (::glob(QFile::encodeName(pattern).constData(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            struct stat status = {};
            if (::stat(found.gl_pathv[i], &status) != 0 || !S_ISCHR(status.st_mode) ||
                !isSerialPort(status.st_rdev))
                continue;
            const QString path = QFileInfo(QFile::decodeName(found.gl_pathv[i])).canonicalFilePath();
            if (!path.isEmpty())
                devices.append(path);
        }
    }
    ::globfree(&found);
    return devices;
}

} // namespace

QVector<ListedTtyPort> selectTtyPorts(const QVector<TtyPortRecord> &usbPorts, const QVector<UsbId> &ids,
                                      const QStringList &patterns)
{
    QVector<ListedTtyPort> listed;
    auto listedAt = [&listed](const QString &path) {
        return std::find_if(listed.begin(), listed.end(),
                            [&path](const ListedTtyPort &port) { return port.record.path == path; });
    };
    for (const TtyPortRecord &port : usbPorts) {
        if (ids.contains(UsbId{port.vendorId, port.productId}) && listedAt(port.path) == listed.end())
            listed.append(ListedTtyPort{port, true});
    }
    for (const QString &pattern : patterns) {
        for (const QString &path : devicesNamed(pattern)) {
            if (listedAt(path) != listed.end())
                continue;
            const auto usb = std::find_if(usbPorts.begin(), usbPorts.end(),
                                          [&path](const TtyPortRecord &port) { return port.path == path; });
            TtyPortRecord record;
            if (usb != usbPorts.end())
                record = *usb;
            else
                record.path = path;
            listed.append(ListedTtyPort{record, false});
        }
    }
    std::stable_sort(listed.begin(), listed.end(), listOrder);
    return listed;
}

QStringList ttyPortPatterns(const QString &list)
{
    QStringList patterns;
    for (const QString &entry : list.split(QLatin1Char(','))) {
        if (!entry.trimmed().isEmpty())
            patterns.append(entry.trimmed());
    }
    return patterns;
}

QStringList ttyPatternProblems(const QStringList &patterns)
{
    QStringList problems;
    for (const QString &pattern : patterns) {
        // A glob may match nothing now and a port later; a plain path names one port.
        if (pattern.contains(QRegularExpression(QStringLiteral("[*?\\[]"))))
            continue;
        struct stat status = {};
        if (::stat(QFile::encodeName(pattern).constData(), &status) != 0)
            problems.append(QStringLiteral("%1 does not exist").arg(pattern));
        else if (!S_ISCHR(status.st_mode) || !isSerialPort(status.st_rdev))
            problems.append(QStringLiteral("%1 is no serial port").arg(pattern));
    }
    return problems;
}
