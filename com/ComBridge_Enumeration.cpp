// The `com` back end: the port list, product strings and opening a port.
#include "com/ComBridge.h"

#include "app/log/Log.h"
#include "com/ComErrors.h"
#include "serial/NoBootLines.h"
#include "serial/PortErrors.h"
#include "serial/RtsDtrBootLines.h"

#include <QMutexLocker>
#include <QSet>
#include <cstring>

namespace {

constexpr int MaxStringLength = Bridge::ProductStringSize - 1;
constexpr char UnnamedProduct[] = "Serial port";
// The CP210x's GPIO latch is reached through the vendor's USBXpress library alone.
constexpr char NoGpioLatch[] = ", and a bridge's GPIO pins are not offered through its serial driver";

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

// RTS/DTR owned by the connection's port, driven as the mapping says.
class PortBootLines final : public BootLines
{
public:
    PortBootLines(ComChannel &port, const SerialLineMapping &mapping) : m_Lines(port, mapping) {}
    Bridge::Status write(quint8 mask, quint8 latch, QString *error) override
    {
        const Bridge::Status status = m_Lines.write(mask, latch, error);
        // A driver that takes no escape functions has no other way to the lines for us.
        if (status == Bridge::FunctionNotSupported)
            *error += QLatin1String(NoGpioLatch);
        return status;
    }

private:
    RtsDtrBootLines m_Lines;
};

} // namespace

ComBridge::ComBridge(std::unique_ptr<ComPortSource> source, ComPortOpener opener, QVector<UsbId> ids,
                     QStringList names, SerialLineMapping mapping)
    : m_Source(std::move(source)), m_Opener(std::move(opener)), m_Ids(std::move(ids)),
      m_Names(std::move(names)), m_Mapping(mapping)
{
}

ComBridge::~ComBridge() = default;

Bridge::Status ComBridge::getNumDevices(quint32 *numDevices)
{
    if (!numDevices)
        return Bridge::InvalidParameter;
    *numDevices = 0;
    // The ports the names give are listed also when the system's list cannot be read.
    QVector<ComPortRecord> records;
    if (!m_Source->ports(&records))
        records.clear();
    ComPortSource *source = m_Source.get();
    const QVector<ListedComPort> ports = selectComPorts(
        records, m_Ids, m_Names, [source](const QString &name) { return source->exists(name); });

    QMutexLocker lock(&m_Lock);
    QSet<QString> present;
    for (const ListedComPort &port : ports)
        present.insert(port.record.name);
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

bool ComBridge::listed(quint32 deviceNum, ListedComPort *port)
{
    QMutexLocker lock(&m_Lock);
    if (deviceNum >= quint32(m_Listed.size()))
        return false;
    *port = m_Listed.at(int(deviceNum));
    return true;
}

Bridge::Status ComBridge::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    if (!productString || options > Bridge::ProductPid)
        return Bridge::InvalidParameter;
    ListedComPort port;
    if (!listed(deviceNum, &port))
        return Bridge::DeviceNotFound;
    QByteArray text;
    switch (options) {
    case Bridge::ProductSerialNumber:
        // Many adapters carry no serial number; the COM name then tells the ports apart.
        text = port.usb.serialNumber.isEmpty() ? port.record.name.toLatin1() : port.usb.serialNumber;
        break;
    case Bridge::ProductDescription:
        text = port.record.description.isEmpty() ? QByteArray(UnnamedProduct) : port.record.description;
        break;
    case Bridge::ProductLinkName:
        text = "com:" + port.record.name.toLatin1();
        break;
    case Bridge::ProductVid:
        text = hexId(port.usb.vendorId);
        break;
    default:
        text = hexId(port.usb.productId);
        break;
    }
    text = printableAscii(text);
    std::memcpy(productString, text.constData(), size_t(text.size()));
    productString[text.size()] = '\0';
    return Bridge::Success;
}

void ComBridge::reportOpenFailure(const QString &name, const QString &message)
{
    {
        QMutexLocker lock(&m_Lock);
        if (m_Reported.contains(name, message))
            return;
        m_Reported.insert(name, message);
    }
    LogError("ComBridge::open", "%s", qUtf8Printable(message));
}

namespace {
// Per thread, as GetLastError() is: the worker and the GUI thread may each open a port.
thread_local Bridge::OpenFailure lastFailedOpen = Bridge::OpenFailure::Unknown;
} // namespace

Bridge::OpenFailure ComBridge::lastOpenFailure() const
{
    return lastFailedOpen;
}

std::unique_ptr<BootLines> ComBridge::bootLinesOf(ComChannel &port) const
{
    int lines = 0;
    const int result = port.modemLines(&lines);
    if (result == 0)
        return std::make_unique<PortBootLines>(port, m_Mapping);
    return std::make_unique<NoBootLines>(
        QStringLiteral("no boot lines: the port has no RTS/DTR (GetCommModemStatus: %1)")
            .arg(portErrorText(result)) +
        QLatin1String(NoGpioLatch));
}

Bridge::Status ComBridge::open(quint32 deviceNum, Bridge::Handle *handle)
{
    lastFailedOpen = Bridge::OpenFailure::Unknown;
    if (!handle)
        return Bridge::InvalidParameter;
    ListedComPort port;
    if (!listed(deviceNum, &port)) {
        lastFailedOpen = Bridge::OpenFailure::Gone;
        return Bridge::DeviceNotFound;
    }
    const QString name = port.record.name;
    {
        QMutexLocker lock(&m_Lock);
        for (const std::shared_ptr<Connection> &opened : qAsConst(m_Opened)) {
            if (opened->name == name) {
                lastFailedOpen = Bridge::OpenFailure::Busy;
                return Bridge::DeviceNotFound;
            }
        }
    }
    auto connection = std::make_shared<Connection>();
    connection->name = name;
    QString call;
    const int result = m_Opener(name, &connection->port, &call);
    if (result != 0) {
        reportOpenFailure(name, comOpenFailureMessage(name, result, call));
        lastFailedOpen = comOpenFailureOf(result);
        return Bridge::DeviceNotFound;
    }
    connection->bootLines = bootLinesOf(*connection->port);
    // The open raised RTS and DTR; the lines go back to the latch's power-up state (RESET released, BOOT0
    // low), so the board runs while it is connected. Lines that cannot be driven say so at the first
    // boot-line action.
    QString ignored;
    connection->bootLines->write(Bridge::LatchReset | Bridge::LatchBoot0,
                                 Bridge::LatchReset | Bridge::LatchBoot0, &ignored);

    QMutexLocker lock(&m_Lock);
    // A port that was busy and opens now reports again when it is busy the next time.
    m_Reported.remove(name);
    *handle = m_NextHandle++;
    m_Opened.insert(*handle, connection);
    return Bridge::Success;
}
