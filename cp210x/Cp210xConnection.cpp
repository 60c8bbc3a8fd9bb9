// An opened CP210x: data through the bulk endpoints its descriptor names, settings through control
// requests.
#include "cp210x/Cp210xConnection.h"

#include "app/log/Log.h"
#include "cp210x/Cp210xProtocol.h"
#include "cp210x/Cp210xRequests.h"
#include "cp210x/UsbResult.h"
#include "cp210x/UsbStatus.h"
#include "portholders/PortHolders.h"

namespace {

// writeTimeoutMs counts each byte at this worst case, so no frame format takes longer on the wire.
constexpr quint32 BitsPerByteAtMost = 11; // start, 8 data, parity, stop
constexpr quint32 MsPerSecond = 1000;
// The part whose latch an unknown part number is driven as.
constexpr quint8 DefaultLatchPart = 0x20;

} // namespace

// Members are built in declaration order, so m_Handle already holds the moved handle when
// m_Interface and m_Uart bind to it.
Cp210xConnection::Cp210xConnection(std::unique_ptr<UsbDeviceHandle> handle, const QString &name)
    : m_Name(name), m_Handle(std::move(handle)), m_Interface(*m_Handle), m_Uart(*m_Handle)
{
}

int Cp210xConnection::findEndpoints(QString *refusal)
{
    QVector<UsbEndpoint> endpoints;
    const int result = m_Handle->interfaceEndpoints(Cp210x::InterfaceNumber, &endpoints);
    // NotFound counts as an empty endpoint list, which the check below then turns into a
    // NotSupported refusal.
    if (result < 0 && result != UsbResult::NotFound)
        return result;
    for (const UsbEndpoint &endpoint : qAsConst(endpoints)) {
        // Interrupt and isochronous endpoints are skipped.
        if ((endpoint.attributes & Cp210x::EndpointTransferTypeMask) != Cp210x::EndpointTransferTypeBulk)
            continue;
        if (endpoint.address & Cp210x::EndpointDirectionIn) {
            // The first bulk IN and the first bulk OUT are kept; the IN endpoint's packet size
            // sizes the reception transfers.
            if (m_BulkIn == 0) {
                m_BulkIn = endpoint.address;
                m_PacketSize = endpoint.maxPacketSize;
            }
        } else if (m_BulkOut == 0) {
            m_BulkOut = endpoint.address;
        }
    }
    // An interface with only bulk IN 0x81, for example, is refused here.
    if (m_BulkIn == 0 || m_BulkOut == 0 || m_PacketSize <= 0) {
        *refusal = QStringLiteral("interface %1 has no bulk IN and OUT endpoint pair; it is no CP210x "
                                  "UART this program can use")
                       .arg(Cp210x::InterfaceNumber);
        return UsbResult::NotSupported;
    }
    return UsbResult::Success;
}

void Cp210xConnection::readPart()
{
    // A failed read and an unknown number both leave m_Part null, and each is logged.
    const int result = Cp210xRequests::partNumber(*m_Handle, &m_PartNumber);
    m_Part = result < 0 ? nullptr : cp210xPart(m_PartNumber);
    if (result < 0)
        LogError("Cp210xBridge::open",
                 "USB device %s: the part number cannot be read (%s); the latch is driven "
                 "as a CP2102N's",
                 qUtf8Printable(m_Name), usbResultName(result));
    else if (!m_Part)
        LogError("Cp210xBridge::open",
                 "USB device %s: unknown CP210x part number 0x%02x; the latch is driven as a CP2102N's",
                 qUtf8Printable(m_Name), m_PartNumber);
    // The table holds DefaultLatchPart, so m_Part is not null after this.
    if (!m_Part)
        m_Part = cp210xPart(DefaultLatchPart);
}

QString Cp210xConnection::partName() const
{
    // With the fallback in use, the numbers differ and the name shows the number read instead, so
    // 0x30 gives "unknown CP210x part 0x30".
    if (m_Part && m_Part->number == m_PartNumber)
        return QLatin1String(m_Part->name);
    return QStringLiteral("unknown CP210x part 0x%1").arg(m_PartNumber, 2, 16, QLatin1Char('0'));
}

int Cp210xConnection::open(UsbDevice &device, const QString &name,
                           std::unique_ptr<Cp210xConnection> *connection, QString *refusal, QString *holder)
{
    // Detaching the kernel's driver would hang up whoever has its tty open: such a port stays theirs.
    const QString tty = device.ttyNode(Cp210x::InterfaceNumber);
    PortHolder found;
    // The tty is checked before the device is opened, so a held port is refused with nothing
    // detached or claimed.
    if (!tty.isEmpty() && findPortHolder(tty, &found)) {
        *holder = found.describe();
        *refusal = portBusyMessage(tty, *holder);
        return UsbResult::Busy;
    }
    std::unique_ptr<UsbDeviceHandle> handle;
    int result = device.open(&handle);
    if (result < 0)
        return result;
    // On any early return below, `opened` is destroyed, which undoes whatever steps have succeeded
    // so far.
    std::unique_ptr<Cp210xConnection> opened(new Cp210xConnection(std::move(handle), name));
    result = opened->findEndpoints(refusal);
    if (result < 0)
        return result;
    // The interface is claimed before the UART-enable request is sent to it.
    result = opened->m_Interface.claim();
    if (result < 0)
        return result;
    result = opened->m_Uart.enable();
    if (result < 0)
        return result;
    opened->readPart();
    bool flowChanged = false;
    // Flow control goes off before reception starts, so writes are not held back by a handshake
    // nobody answers.
    result = Cp210xRequests::switchOffFlowControl(*opened->m_Handle, &flowChanged);
    if (result < 0)
        return result;
    if (flowChanged)
        LogStatus("Cp210xBridge::open", "USB device %s: flow control left on by another program switched off",
                  qUtf8Printable(name));
    // Reception needs the bulk IN endpoint and packet size found above, so it is created only
    // after findEndpoints.
    opened->m_Reception =
        std::make_unique<Cp210xReception>(*opened->m_Handle, opened->m_BulkIn, opened->m_PacketSize, name);
    result = opened->m_Reception->start();
    if (result < 0)
        return result;
    LogStatus("Cp210xBridge::open", "USB device %s: %s, bulk IN 0x%02x, OUT 0x%02x, %d-byte packets",
              qUtf8Printable(name), qUtf8Printable(opened->partName()), opened->m_BulkIn, opened->m_BulkOut,
              opened->m_PacketSize);
    *connection = std::move(opened);
    return UsbResult::Success;
}

bool Cp210xConnection::isGone()
{
    // Once set, m_Gone stays set; only a lost reception or a NoDevice result sets it.
    if (!m_Gone && m_Reception->isLost())
        m_Gone = true;
    return m_Gone;
}

Bridge::Status Cp210xConnection::statusOf(int usbResult, Bridge::Status onTimeout, Bridge::Status onRefusal,
                                          const char *request)
{
    // Any non-negative result counts as success.
    if (usbResult >= 0)
        return Bridge::Success;
    if (usbResult == UsbResult::NoDevice)
        m_Gone = true;
    // A chip that is slow to answer once is not lost: the caller hears of it, and only a device gone
    // from the bus (or reception failing again and again) ends the connection.
    if (usbResult == UsbResult::Timeout)
        LogError("Cp210xBridge", "USB device %s: %s timed out", qUtf8Printable(m_Name), request);
    return bridgeStatusOf(usbResult, onTimeout, onRefusal);
}

Bridge::Status Cp210xConnection::receiveQueue(quint32 *length)
{
    *length = m_Reception->available();
    return Bridge::Success;
}

Bridge::Status Cp210xConnection::awaitReceived(quint32 timeoutUs)
{
    m_Reception->awaitData(timeoutUs);
    return Bridge::Success;
}

Bridge::Status Cp210xConnection::read(quint8 *buffer, quint32 wanted, quint32 *received)
{
    *received = m_Reception->take(buffer, wanted);
    return Bridge::Success;
}

unsigned int Cp210xConnection::writeTimeoutMs(quint32 length) const
{
    // Integer milliseconds, so 64 bytes at 115200 baud give 64*11*1000/115200 = 6, and a timeout
    // of 200 + 12 = 212 ms; qMax keeps a zero rate from dividing by zero.
    const quint64 wireMs = quint64(length) * BitsPerByteAtMost * MsPerSecond / qMax(m_BaudRate, 1u);
    return WriteTimeoutBaseMs + unsigned(2 * wireMs);
}

Bridge::Status Cp210xConnection::write(const quint8 *bytes, quint32 length, quint32 *written)
{
    *written = 0;
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    const int result = m_Handle->bulkTransfer(m_BulkOut, const_cast<quint8 *>(bytes), int(length),
                                              &transferred, writeTimeoutMs(length));
    *written = quint32(qBound(0, transferred, int(length)));
    return statusOf(result, Bridge::WriteTimedOut, Bridge::WriteError, "a write");
}

Bridge::Status Cp210xConnection::flush(bool transmit, bool receive)
{
    if (!transmit && !receive)
        return Bridge::Success;
    const int result = Cp210xRequests::purge(*m_Handle, transmit, receive);
    // Emptied after the chip, so that nothing the chip held before lands behind the purge.
    if (receive)
        m_Reception->clear();
    // The host buffer is cleared even if the PURGE request failed.
    return statusOf(result, Bridge::DeviceIoFailed, Bridge::DeviceIoFailed, "PURGE");
}

Bridge::Status Cp210xConnection::setBaudRate(quint32 baudRate)
{
    const Bridge::Status argument = Bridge::baudRateArgument(baudRate);
    if (argument != Bridge::Success)
        return argument;
    // The rate is checked before any request; writeTimeoutMs keeps using the previous rate until
    // the chip accepts a new one.
    const Bridge::Status status = statusOf(Cp210xRequests::setBaudRate(*m_Handle, baudRate),
                                           Bridge::DeviceIoFailed, Bridge::InvalidBaudRate, "SET_BAUDRATE");
    if (status == Bridge::Success)
        m_BaudRate = baudRate;
    return status;
}

Bridge::Status Cp210xConnection::setLineControl(quint16 lineControl)
{
    // The chip refuses a word that names no frame format.
    return statusOf(Cp210xRequests::setLineControl(*m_Handle, lineControl), Bridge::DeviceIoFailed,
                    Bridge::InvalidParameter, "SET_LINE_CTL");
}

Bridge::Status Cp210xConnection::writeLatch(quint8 mask, quint8 value, QString *reason)
{
    const Bridge::Status arguments = Bridge::latchArguments(mask, value);
    if (arguments != Bridge::Success)
        return arguments;
    // readPart leaves m_Part set, so this check never meets a null part.
    if (!m_Part->drivesLatch) {
        *reason = QStringLiteral("a %1 cannot drive BOOT0/RESET (it has no GPIO latch for them)")
                      .arg(QLatin1String(m_Part->name));
        // A warning as well as the value: the window has no other way to show it.
        qWarning("USB device %s: %s", qUtf8Printable(m_Name), qUtf8Printable(*reason));
        return Bridge::FunctionNotSupported;
    }
    return statusOf(Cp210xRequests::writeLatch(*m_Handle, mask, value), Bridge::DeviceIoFailed,
                    Bridge::InvalidParameter, "the latch write");
}
