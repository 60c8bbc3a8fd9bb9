// An opened CP210x: data through the bulk endpoints, settings through control requests.
#include "cp210x/Cp210xConnection.h"

#include "cp210x/Cp210xRequests.h"
#include "cp210x/UsbResult.h"
#include "cp210x/UsbStatus.h"

#include <cstring>

namespace {

constexpr quint32 BitsPerByteAtMost = 11; // start, 8 data, parity, stop
constexpr quint32 MsPerSecond = 1000;

} // namespace

Cp210xConnection::Cp210xConnection(std::unique_ptr<UsbDeviceHandle> handle)
    : m_Handle(std::move(handle)), m_Interface(*m_Handle), m_Uart(*m_Handle)
{
    m_Held.reserve(ReadChunk);
}

int Cp210xConnection::open(UsbDevice &device, std::unique_ptr<Cp210xConnection> *connection)
{
    std::unique_ptr<UsbDeviceHandle> handle;
    int result = device.open(&handle);
    if (result < 0)
        return result;
    std::unique_ptr<Cp210xConnection> opened(new Cp210xConnection(std::move(handle)));
    result = opened->m_Interface.claim();
    if (result < 0)
        return result;
    result = opened->m_Uart.enable();
    if (result < 0)
        return result;
    *connection = std::move(opened);
    return UsbResult::Success;
}

Bridge::Status Cp210xConnection::statusOf(int usbResult, Bridge::Status onTimeout, Bridge::Status onRefusal)
{
    if (usbResult == UsbResult::NoDevice) {
        m_Gone = true;
        m_Held.clear();
    }
    return bridgeStatusOf(usbResult, onTimeout, onRefusal);
}

Bridge::Status Cp210xConnection::receiveQueue(quint32 *length)
{
    quint32 inChip = 0;
    const int result = Cp210xRequests::receiveQueueLength(*m_Handle, &inChip);
    if (result < 0)
        return statusOf(result, Bridge::DeviceIoFailed, Bridge::DeviceIoFailed);
    *length = inChip + quint32(m_Held.size());
    return Bridge::Success;
}

quint32 Cp210xConnection::handOut(quint8 *buffer, quint32 wanted)
{
    const quint32 count = qMin(wanted, quint32(m_Held.size()));
    std::memcpy(buffer, m_Held.constData(), count);
    m_Held.remove(0, int(count));
    return count;
}

Bridge::Status Cp210xConnection::read(quint8 *buffer, quint32 wanted, quint32 *received)
{
    *received = 0;
    if (quint32(m_Held.size()) < wanted) {
        // Whole packets only: asking for less than the chip sends in a packet would overflow the transfer.
        const quint32 missing = qMin(wanted - quint32(m_Held.size()), quint32(ReadChunk));
        const int length = int((missing + Cp210x::PacketSize - 1) / Cp210x::PacketSize * Cp210x::PacketSize);
        int transferred = 0;
        const int result = m_Handle->bulkTransfer(Cp210x::BulkInEndpoint, m_Packets.data(), length,
                                                  &transferred, ReadTimeoutMs);
        // A timeout after some packets (the chip had a packet multiple and then nothing), or with bytes
        // held from before, is a short read; only a read that has nothing at all to hand out timed out.
        const bool shortRead = result == UsbResult::Timeout && (transferred > 0 || !m_Held.isEmpty());
        if (result < 0 && !shortRead)
            return statusOf(result, Bridge::ReadTimedOut, Bridge::ReadError);
        m_Held.append(reinterpret_cast<const char *>(m_Packets.data()), qBound(0, transferred, length));
    }
    *received = handOut(buffer, wanted);
    return Bridge::Success;
}

unsigned int Cp210xConnection::writeTimeoutMs(quint32 length) const
{
    const quint64 wireMs = quint64(length) * BitsPerByteAtMost * MsPerSecond / qMax(m_BaudRate, 1u);
    return WriteTimeoutBaseMs + unsigned(2 * wireMs);
}

Bridge::Status Cp210xConnection::write(const quint8 *bytes, quint32 length, quint32 *written)
{
    *written = 0;
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    const int result = m_Handle->bulkTransfer(Cp210x::BulkOutEndpoint, const_cast<quint8 *>(bytes),
                                              int(length), &transferred, writeTimeoutMs(length));
    *written = quint32(qBound(0, transferred, int(length)));
    return statusOf(result, Bridge::WriteTimedOut, Bridge::WriteError);
}

Bridge::Status Cp210xConnection::flush(bool transmit, bool receive)
{
    if (receive)
        m_Held.clear();
    if (!transmit && !receive)
        return Bridge::Success;
    return statusOf(Cp210xRequests::purge(*m_Handle, transmit, receive), Bridge::DeviceIoFailed,
                    Bridge::DeviceIoFailed);
}

Bridge::Status Cp210xConnection::setBaudRate(quint32 baudRate)
{
    const Bridge::Status argument = Bridge::baudRateArgument(baudRate);
    if (argument != Bridge::Success)
        return argument;
    const Bridge::Status status = statusOf(Cp210xRequests::setBaudRate(*m_Handle, baudRate),
                                           Bridge::DeviceIoFailed, Bridge::InvalidBaudRate);
    if (status == Bridge::Success)
        m_BaudRate = baudRate;
    return status;
}

Bridge::Status Cp210xConnection::setLineControl(quint16 lineControl)
{
    // The chip refuses a word that names no frame format.
    return statusOf(Cp210xRequests::setLineControl(*m_Handle, lineControl), Bridge::DeviceIoFailed,
                    Bridge::InvalidParameter);
}

Bridge::Status Cp210xConnection::writeLatch(quint8 mask, quint8 value)
{
    const Bridge::Status arguments = Bridge::latchArguments(mask, value);
    if (arguments != Bridge::Success)
        return arguments;
    return statusOf(Cp210xRequests::writeLatch(*m_Handle, mask, value), Bridge::DeviceIoFailed,
                    Bridge::InvalidParameter);
}
