// The simulated CP210x: control requests decoded, bulk packets, the receive buffer.
#include "sim/SimulatedCp210xChip.h"

#include "sim/SimulatedCp210xParts.h"

#include "cp210x/UsbResult.h"
#include "sim/UartFormat.h"
#include "sim/VirtualDevice.h"

#include <cstring>

namespace {

namespace Request = SimulatedCp210xRequests;

void putLittleEndian32(unsigned char *at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = quint8(value >> (8 * i));
}

int toInterface(SimulatedUsbPort &port, VirtualDevice &device, quint8 request, quint16 value,
                const unsigned char *data, quint16 length)
{
    if (request == Request::IfcEnable) {
        port.uartEnabled = value == Request::UartEnable;
        return 0;
    }
    if (!port.uartEnabled)
        return UsbResult::Pipe;
    switch (request) {
    case Request::SetBaudRate: {
        if (length != Request::BaudRateLength)
            return UsbResult::Pipe;
        const quint32 rate =
            quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
        if (!UartFormat::isValidBaudRate(rate))
            return UsbResult::Pipe;
        device.setBaudRate(rate);
        return length;
    }
    case Request::SetLineCtl:
        if (!UartFormat::isValidLineControl(value))
            return UsbResult::Pipe;
        device.setLineControl(value);
        return 0;
    case Request::Purge:
        device.flush(value & Request::PurgeTransmit, value & Request::PurgeReceive);
        return 0;
    case Request::SetFlow:
        if (length != Request::FlowLength)
            return UsbResult::Pipe;
        port.flow = QByteArray(reinterpret_cast<const char *>(data), length);
        return length;
    default:
        return UsbResult::Pipe;
    }
}

int fromInterface(SimulatedUsbPort &port, VirtualDevice &device, quint8 request, unsigned char *data,
                  quint16 length)
{
    if (!port.uartEnabled)
        return UsbResult::Pipe;
    if (request == Request::GetFlow) {
        const int count = qMin(int(length), port.flow.size());
        std::memcpy(data, port.flow.constData(), size_t(count));
        return count;
    }
    if (request != Request::GetCommStatus)
        return UsbResult::Pipe;
    unsigned char status[Request::CommStatusLength] = {};
    putLittleEndian32(status + Request::CommStatusInQueueOffset, device.queuedForHost());
    const int count = qMin(int(length), Request::CommStatusLength);
    std::memcpy(data, status, size_t(count));
    return count;
}

} // namespace

int SimulatedCp210xChip::control(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs,
                                 quint8 requestType, quint8 request, quint16 value, quint16 index,
                                 unsigned char *data, quint16 length)
{
    const bool toChip = !(requestType & 0x80);
    SimulatedControlRequest received{requestType, request, value, index, length, QByteArray()};
    if (toChip && data)
        received.data = QByteArray(reinterpret_cast<const char *>(data), length);
    // The newest requests are kept, as the device keeps its calls: the worker asks for the queue on every
    // pass, and a long run under usb-sim must not grow without end.
    port.requests.append(received);
    if (port.requests.size() > 2 * VirtualDevice::CallRecordLimit)
        port.requests.remove(0, port.requests.size() - VirtualDevice::CallRecordLimit);

    if (port.controlTimeouts > 0) {
        --port.controlTimeouts;
        return UsbResult::Timeout;
    }
    switch (requestType) {
    case Request::ToInterface:
        return index == Request::Interface ? toInterface(port, device, request, value, data, length)
                                           : UsbResult::Pipe;
    case Request::FromInterface:
        return index == Request::Interface ? fromInterface(port, device, request, data, length)
                                           : UsbResult::Pipe;
    case Request::FromDevice:
        if (request != Request::VendorSpecific || value != Request::GetPartNumber || length < 1)
            return UsbResult::Pipe;
        data[0] = port.part->partNumber;
        return 1;
    case Request::ToDevice:
        // Parts without GPIO stall the request.
        if (request != Request::VendorSpecific || value != Request::WriteLatch || !port.part->gpioLatch)
            return UsbResult::Pipe;
        device.writeLatch(quint8(index) & Bridge::LatchPins, quint8(index >> Request::LatchStateShift),
                          nowNs);
        return 0;
    default:
        return UsbResult::Pipe;
    }
}

int SimulatedCp210xChip::bulk(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs, quint8 endpoint,
                              unsigned char *data, int length, int *transferred)
{
    *transferred = 0;
    if (port.haltedEndpoints.contains(endpoint))
        return UsbResult::Pipe;
    const bool unplugNow = port.unplugAtEndpoint == endpoint;
    if (unplugNow)
        port.unplugAtEndpoint = 0;
    if (endpoint == port.part->bulkOut) {
        if (!port.uartEnabled)
            return UsbResult::Timeout;
        // Pulled out part-way: the first half made it onto the wire.
        const int sent = unplugNow ? length / 2 : length;
        device.write(QByteArray(reinterpret_cast<const char *>(data), sent), nowNs);
        *transferred = sent;
        if (unplugNow) {
            device.unplug();
            return UsbResult::NoDevice;
        }
        return 0;
    }
    if (endpoint != port.part->bulkIn)
        return UsbResult::Pipe;
    if (port.bulkInFailures > 0) {
        --port.bulkInFailures;
        return UsbResult::Io;
    }
    if (unplugNow) {
        device.unplug();
        return UsbResult::NoDevice;
    }
    if (!port.uartEnabled || length <= 0)
        return UsbResult::Timeout;
    const int waiting = int(device.queuedForHost());
    const int whole = length / Request::PacketSize * Request::PacketSize;
    if (waiting > length && whole < length) {
        // The next packet is longer than the space left in the transfer: the host sees babble, the chip
        // has sent the packet and its bytes are lost.
        *transferred = int(device.read(data, quint32(whole)));
        QByteArray lost(qMin(Request::PacketSize, waiting - whole), '\0');
        device.read(reinterpret_cast<quint8 *>(lost.data()), quint32(lost.size()));
        return UsbResult::Overflow;
    }
    *transferred = int(device.read(data, quint32(qMin(waiting, length))));
    // A transfer ends on a short packet or when full; after a full packet the host waits for more.
    const bool ended = *transferred == length || *transferred % Request::PacketSize != 0;
    return ended ? 0 : UsbResult::Timeout;
}
