// The `tty` back end: the port list, product strings and opening a port.
#include "tty/TtyBridge.h"
#include "tty/TtyErrors.h"

#include "app/log/Log.h"
#include "portholders/PortHolders.h"
#include "usb/bridge/ReadmePath.h"

#include <QFile>
#include <QMutexLocker>
#include <QSet>
#include <cerrno>
#include <cstring>

namespace {

constexpr int MaxStringLength = Bridge::ProductStringSize - 1;
constexpr char UnnamedProduct[] = "Serial port";

// Printable ASCII only, so a caller never meets a byte it cannot show; at most a product string's length.
QByteArray printableAscii(const QByteArray &text)
{
    QByteArray clean = text.left(MaxStringLength);
    for (char &c : clean) {
        if (quint8(c) < 0x20 || quint8(c) > 0x7E)
            c = '?';
    }
    return clean;
}

QByteArray hexId(quint16 id)
{
    return QByteArray::number(id, 16).rightJustified(4, '0').toUpper();
}

QString openFailure(const QString &path, int error, const char *call, const QString &holder)
{
    const QString reason =
        QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(error)));
    if (error == EWOULDBLOCK || error == EBUSY)
        return portBusyMessage(path, holder.isEmpty() ? reason : holder);
    if (error == EACCES || error == EPERM)
        return QStringLiteral("no permission to open %1 (%2); join the group dialout (see " ZELVAN_README_PATH
                              "), and log in "
                              "again")
            .arg(path, reason);
    return QStringLiteral("%1 cannot be opened (%2)").arg(path, reason);
}

} // namespace

TtyBridge::TtyBridge(std::unique_ptr<TtyPortSource> source, QVector<UsbId> ids, QStringList patterns,
                     BootLinesChooser bootLines)
    : m_Source(std::move(source)), m_Ids(std::move(ids)), m_Patterns(std::move(patterns)),
      m_BootLines(std::move(bootLines))
{
}

TtyBridge::~TtyBridge() = default;

Bridge::Status TtyBridge::getNumDevices(quint32 *numDevices)
{
    if (!numDevices)
        return Bridge::InvalidParameter;
    *numDevices = 0;
    // The ports the patterns name are listed also when the system's USB list cannot be read.
    QVector<TtyPortRecord> usbPorts;
    if (!m_Source->usbPorts(&usbPorts))
        usbPorts.clear();
    const QVector<ListedTtyPort> ports = selectTtyPorts(usbPorts, m_Ids, m_Patterns);

    QMutexLocker lock(&m_Lock);
    QSet<QString> present;
    for (const ListedTtyPort &port : ports)
        present.insert(port.record.path);
    for (auto reported = m_Reported.begin(); reported != m_Reported.end();) {
        if (present.contains(reported.key()))
            ++reported;
        else
            reported = m_Reported.erase(reported);
    }
    m_Listed = ports;
    *numDevices = quint32(m_Listed.size());
    // An empty list is an error for the vendor's library too, and callers rely on that.
    return m_Listed.isEmpty() ? Bridge::DeviceNotFound : Bridge::Success;
}

bool TtyBridge::listed(quint32 deviceNum, ListedTtyPort *port)
{
    QMutexLocker lock(&m_Lock);
    if (deviceNum >= quint32(m_Listed.size()))
        return false;
    *port = m_Listed.at(int(deviceNum));
    return true;
}

Bridge::Status TtyBridge::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    if (!productString || options > Bridge::ProductPid)
        return Bridge::InvalidParameter;
    ListedTtyPort port;
    if (!listed(deviceNum, &port))
        return Bridge::DeviceNotFound;
    const TtyPortRecord &record = port.record;
    QByteArray text;
    switch (options) {
    case Bridge::ProductSerialNumber:
        // Many adapters carry no serial number; the path then tells the ports apart.
        text = record.serialNumber.isEmpty() ? QFile::encodeName(record.path) : record.serialNumber;
        break;
    case Bridge::ProductDescription:
        text = record.product.isEmpty() ? QByteArray(UnnamedProduct) : record.product;
        break;
    case Bridge::ProductLinkName:
        text = "tty:" + QFile::encodeName(record.path);
        break;
    case Bridge::ProductVid:
        text = hexId(record.vendorId);
        break;
    default:
        text = hexId(record.productId);
        break;
    }
    text = printableAscii(text);
    std::memcpy(productString, text.constData(), size_t(text.size()));
    productString[text.size()] = '\0';
    return Bridge::Success;
}

void TtyBridge::reportOpenFailure(const QString &path, int error, const char *call, const QString &holder)
{
    const QString message = openFailure(path, error, call, holder);
    {
        QMutexLocker lock(&m_Lock);
        if (m_Reported.contains(path, message))
            return;
        m_Reported.insert(path, message);
    }
    LogError("TtyBridge::open", "%s", qUtf8Printable(message));
}

namespace {
// Per thread, as errno is: the worker and the GUI thread may each open a port.
thread_local Bridge::OpenFailure lastFailedOpen = Bridge::OpenFailure::Unknown;
thread_local QString lastHolder;
} // namespace

Bridge::OpenFailure TtyBridge::lastOpenFailure() const
{
    return lastFailedOpen;
}

QString TtyBridge::lastOpenHolder() const
{
    return lastHolder;
}

Bridge::Status TtyBridge::open(quint32 deviceNum, Bridge::Handle *handle)
{
    lastFailedOpen = Bridge::OpenFailure::Unknown;
    lastHolder.clear();
    if (!handle)
        return Bridge::InvalidParameter;
    ListedTtyPort port;
    if (!listed(deviceNum, &port)) {
        lastFailedOpen = Bridge::OpenFailure::Gone;
        return Bridge::DeviceNotFound;
    }
    const QString path = port.record.path;
    {
        QMutexLocker lock(&m_Lock);
        for (const std::shared_ptr<TtyConnection> &opened : qAsConst(m_Opened)) {
            if (opened->path == path) {
                lastFailedOpen = Bridge::OpenFailure::Busy;
                return Bridge::DeviceNotFound;
            }
        }
    }
    auto connection = std::make_shared<TtyConnection>();
    connection->path = path;
    const char *call = "";
    QString holder;
    const int result = TtyPort::open(path, &connection->port, &call, &holder);
    if (result != 0) {
        reportOpenFailure(path, result, call, holder);
        lastFailedOpen = ttyOpenFailureOf(result);
        if (lastFailedOpen == Bridge::OpenFailure::Busy)
            lastHolder = holder;
        return Bridge::DeviceNotFound;
    }
    connection->bootLines = m_BootLines(port, *connection->port);
    // Opening a port asserts RTS and DTR; the lines go back to the latch's power-up state (RESET
    // released, BOOT0 low), so the board runs while it is connected. Lines that cannot be driven say so
    // at the first boot-line action.
    QString ignored;
    connection->bootLines->write(Bridge::LatchReset | Bridge::LatchBoot0,
                                 Bridge::LatchReset | Bridge::LatchBoot0, &ignored);

    QMutexLocker lock(&m_Lock);
    // A port that was busy and opens now reports again when it is busy the next time.
    m_Reported.remove(path);
    *handle = m_NextHandle++;
    m_Opened.insert(*handle, connection);
    return Bridge::Success;
}
