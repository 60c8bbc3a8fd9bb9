// Choosing and ordering the ports the `com` back end lists.
#include "com/ComPortSelection.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// Highest port number comPortNumber accepts; a three-digit match above it, such as COM300, counts
// as no port.
constexpr int LastComPort = 255;

// Strict weak order for stable_sort: a USB port sorts before a non-USB one, and within the same
// kind the lower number comes first, so COM2 precedes COM10, which string order would reverse.
bool listOrder(const ListedComPort &a, const ListedComPort &b)
{
    if (a.usb.usb != b.usb.usb)
        return a.usb.usb;
    return comPortNumber(a.record.name) < comPortNumber(b.record.name);
}

} // namespace

int comPortNumber(const QString &name)
{
    // Leading zeros are rejected (COM05 gives 0) and the match is case-sensitive, so callers
    // upper-case first, as comPortNames does.
    static const QRegularExpression pattern(QStringLiteral("^COM([1-9][0-9]{0,2})$"));
    const QRegularExpressionMatch match = pattern.match(name);
    const int number = match.hasMatch() ? match.captured(1).toInt() : 0;
    return number <= LastComPort ? number : 0;
}

QStringList comPortNames(const QString &list, QStringList *problems)
{
    QStringList names;
    for (const QString &raw : list.split(QLatin1Char(','))) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        QString name = entry.toUpper();
        // Strips the Win32 device namespace prefix, so \\.\COM5 compares equal to COM5.
        if (name.startsWith(QLatin1String("\\\\.\\")))
            name = name.mid(4);
        if (comPortNumber(name) == 0) {
            problems->append(
                QStringLiteral("\"%1\" is no COM port name (COM1 to COM%2)").arg(entry).arg(LastComPort));
            continue;
        }
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

QVector<ListedComPort> selectComPorts(const QVector<ComPortRecord> &ports, const QVector<UsbId> &ids,
                                      const QStringList &names,
                                      const std::function<bool(const QString &)> &exists)
{
    QVector<ListedComPort> listed;
    auto isListed = [&listed](const QString &name) {
        return std::any_of(listed.begin(), listed.end(),
                           [&name](const ListedComPort &port) { return port.record.name == name; });
    };
    // System-listed ports come first and keep their record and parsed USB data; a name also given
    // in `names` is then skipped by the second loop.
    for (const ComPortRecord &port : ports) {
        // A port whose name the system mangled cannot be opened by it.
        if (comPortNumber(port.name) == 0 || isListed(port.name))
            continue;
        const UsbInstance usb = parseDeviceInstanceId(port.instanceId);
        const bool bridge = usb.usb && ids.contains(UsbId{usb.vendorId, usb.productId});
        if (bridge || names.contains(port.name))
            listed.append(ListedComPort{port, usb, bridge});
    }
    // Named ports the system did not list get a record with only the name and no USB data, so they
    // sort after every USB port.
    for (const QString &name : names) {
        if (isListed(name) || !exists(name))
            continue;
        ComPortRecord record;
        record.name = name;
        listed.append(ListedComPort{record, UsbInstance(), false});
    }
    std::stable_sort(listed.begin(), listed.end(), listOrder);
    return listed;
}
