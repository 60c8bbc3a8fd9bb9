// The simulated CP210x: control requests decoded, bulk packets, the receive buffer.
#include "sim/SimulatedCp210xChip.h"

#include "sim/SimulatedCp210xParts.h"

#include "cp210x/UsbResult.h"
#include "sim/UartFormat.h"
#include "sim/VirtualDevice.h"

#include <cstring>

namespace {

namespace Request = SimulatedCp210xRequests;

namespace Config = SimulatedCp210xConfig;

// Byte i gets bits 8i to 8i+7: 115200 (0x0001C200) is stored as 00 C2 01 00.
void putLittleEndian32(unsigned char *at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = quint8(value >> (8 * i));
}

// Low byte first: 0x0102 is stored as 02 01.
void putLittleEndian16(unsigned char *at, quint16 value)
{
    at[0] = quint8(value);
    at[1] = quint8(value >> 8);
}

// Copies as much of the reply as the host asked for.
int reply(unsigned char *data, quint16 length, const QByteArray &answer)
{
    // The host's wLength caps the copy, and a shorter answer gives a short reply: asked for 4 with
    // a 1-byte answer, 1 byte comes back. The count > 0 test skips memcpy when nothing is copied.
    const int count = qMin(int(length), answer.size());
    if (count > 0)
        std::memcpy(data, answer.constData(), size_t(count));
    return count;
}

// Builds the block a part reports as it left the factory, in whichever of the two layouts its
// configuration kind uses; a part with neither gets an empty block.
QByteArray factoryConfiguration(const SimulatedCp210xPart &part)
{
    QByteArray block;
    if (part.configuration == SimulatedCp210xPart::Configuration::ConfigBlock) {
        // Zero-filled first, so every byte not set below reads 0.
        block = QByteArray(Config::BlockSize, '\0');
        block[Config::BlockVersionAt] = char(Config::BlockVersion);
        block[Config::BlockPushPullAt] = char(Config::FactoryPushPull);
        block[Config::BlockResetLatchAt] = char(Config::FactoryResetLatch);
        block[Config::BlockAlternateFunctionsAt] = char(Config::FactoryAlternateFunctions);
    } else if (part.configuration == SimulatedCp210xPart::Configuration::PortConfig) {
        block = QByteArray(Config::PortConfigSize, '\0');
        auto *at = reinterpret_cast<unsigned char *>(block.data());
        putLittleEndian16(at + Config::PortGpioModeAt, Config::FactoryPortGpioMode);
        // The reset and suspend latch states both start at the factory latch.
        putLittleEndian16(at + Config::PortResetStateAt, Config::FactoryPortLatch);
        putLittleEndian16(at + Config::PortSuspendStateAt, Config::FactoryPortLatch);
        at[Config::PortDeviceConfigAt] = Config::FactoryPortDeviceConfig;
    }
    return block;
}

// Vendor reads of the device: part number, latch, factory configuration, firmware version. What a part
// does not have it stalls.
int fromDevice(const SimulatedUsbPort &port, const VirtualDevice &device, quint16 value, unsigned char *data,
               quint16 length)
{
    const SimulatedCp210xPart &part = *port.part;
    using Configuration = SimulatedCp210xPart::Configuration;
    switch (value) {
    case Request::GetPartNumber:
        // A zero wLength cannot carry the part number, so the request stalls instead of returning
        // an empty reply.
        if (length < 1)
            return UsbResult::Pipe;
        // The part number leads and zero bytes pad it to the reply length; reply() then trims this
        // to what the host asked for.
        return reply(data, length,
                     QByteArray(1, char(part.partNumber)) +
                         QByteArray(Request::PartNumberReplyLength - 1, '\0'));
    case Request::ReadLatch: {
        if (!part.gpioLatch)
            return UsbResult::Pipe;
        // Pins beyond the board's two lines are not driven by anyone and read high.
        const quint8 unused = quint8(((1u << part.gpioPins) - 1) & ~Bridge::LatchPins);
        // With gpioPins 4, (1u << 4) - 1 is 0x0F; the bits of it outside Bridge::LatchPins are set
        // in every byte of the reply, on top of the device's latch.
        return reply(data, length, QByteArray(Request::LatchReadLength, char(device.latch() | unused)));
    }
    case Request::GetPortConfig:
        return part.configuration == Configuration::PortConfig
                   ? reply(data, length, factoryConfiguration(part))
                   : int(UsbResult::Pipe);
    case Request::ReadConfigBlock:
        return part.configuration == Configuration::ConfigBlock
                   ? reply(data, length, factoryConfiguration(part))
                   : int(UsbResult::Pipe);
    // Only parts with the config block layout report a firmware version, copied from
    // part.firmwareVersion at its fixed length.
    case Request::GetFirmwareVersion2n:
        return part.configuration == Configuration::ConfigBlock
                   ? reply(data, length,
                           QByteArray(reinterpret_cast<const char *>(part.firmwareVersion),
                                      Request::FirmwareVersionLength))
                   : int(UsbResult::Pipe);
    default:
        return UsbResult::Pipe;
    }
}

int toInterface(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs, quint8 request, quint16 value,
                const unsigned char *data, quint16 length)
{
    // IfcEnable is taken even while the UART is off, since it is what turns the UART on; any value
    // other than UartEnable turns it off.
    if (request == Request::IfcEnable) {
        port.uartEnabled = value == Request::UartEnable;
        if (!port.uartEnabled)
            port.eventEscape = 0;
        return 0;
    }
    // Every other interface request stalls until the UART is enabled.
    if (!port.uartEnabled)
        return UsbResult::Pipe;
    switch (request) {
    case Request::SetBaudRate: {
        if (length != Request::BaudRateLength)
            return UsbResult::Pipe;
        // The rate arrives little-endian in four data bytes, the inverse of putLittleEndian32.
        const quint32 rate =
            quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
        if (!UartFormat::isValidBaudRate(rate))
            return UsbResult::Pipe;
        device.setBaudRate(rate);
        // Requests with a data stage return the number of bytes taken; those without one return 0.
        return length;
    }
    case Request::SetLineCtl:
        if (!UartFormat::isValidLineControl(value))
            return UsbResult::Pipe;
        device.setLineControl(value);
        return 0;
    case Request::Purge:
        // Each of the two flags in value purges its own direction, so one request can flush both.
        device.flush(value & Request::PurgeTransmit, value & Request::PurgeReceive);
        return 0;
    case Request::SetFlow:
        if (length != Request::FlowLength)
            return UsbResult::Pipe;
        // Stored as sent, without checking, so GetFlow can hand the same bytes back.
        port.flow = QByteArray(reinterpret_cast<const char *>(data), length);
        return length;
    case Request::SetMhs:
        // Only a line whose write bit is set takes the new state, and the other keeps its last
        // one; the device is still told both lines each time, with the request's time.
        if (value & Request::ModemWriteRts)
            port.rts = value & Request::ModemRts;
        if (value & Request::ModemWriteDtr)
            port.dtr = value & Request::ModemDtr;
        device.setModemLines(port.rts, port.dtr, nowNs);
        return 0;
    case Request::SetBreak:
        // Any value other than BreakOn clears the break.
        port.breakOn = value == Request::BreakOn;
        return 0;
    case Request::SetChars:
        if (length != Request::SpecialCharsLength)
            return UsbResult::Pipe;
        port.specialChars = QByteArray(reinterpret_cast<const char *>(data), length);
        return length;
    case Request::EmbedEvents:
        // The low byte of value becomes the escape character; 0 turns embedding off, since bulk()
        // only escapes while it is nonzero.
        port.eventEscape = quint8(value);
        return 0;
    default:
        return UsbResult::Pipe;
    }
}

int fromInterface(SimulatedUsbPort &port, VirtualDevice &device, quint8 request, unsigned char *data,
                  quint16 length)
{
    if (!port.uartEnabled)
        return UsbResult::Pipe;
    switch (request) {
    case Request::GetFlow:
        // Empty until the host has sent SetFlow, so the reply is then 0 bytes long.
        return reply(data, length, port.flow);
    case Request::GetLineCtl: {
        unsigned char line[Request::LineCtlLength];
        // Line control and rate are read back from the device's host-side format, not from the
        // request that set them.
        putLittleEndian16(line, device.hostFormat().lineControl);
        return reply(data, length, QByteArray(reinterpret_cast<const char *>(line), sizeof line));
    }
    case Request::GetBaudRate: {
        unsigned char rate[Request::BaudRateLength];
        putLittleEndian32(rate, device.hostFormat().baudRate);
        return reply(data, length, QByteArray(reinterpret_cast<const char *>(rate), sizeof rate));
    }
    // Reports the DTR and RTS states the host last set, in the bit positions SetMhs uses.
    case Request::GetMdmSts:
        // The board leaves CTS, DSR, RI and DCD unconnected: they read inactive.
        return reply(data, length,
                     QByteArray(Request::ModemStatusLength, char((port.dtr ? Request::ModemDtr : 0) |
                                                                 (port.rts ? Request::ModemRts : 0))));
    // Leaves the switch to build the status block below.
    case Request::GetCommStatus:
        break;
    default:
        return UsbResult::Pipe;
    }
    // Every field but the receive queue count stays zero, so no errors, holds or transmit queue
    // are reported.
    unsigned char status[Request::CommStatusLength] = {};
    putLittleEndian32(status + Request::CommStatusInQueueOffset, device.queuedForHost());
    return reply(data, length, QByteArray(reinterpret_cast<const char *>(status), Request::CommStatusLength));
}

// With events embedded, the escape character in the data goes to the host doubled as escape, 0; the pair
// is never split across transfers.
int takeEscaped(quint8 escape, VirtualDevice &device, unsigned char *data, int space)
{
    int placed = 0;
    while (placed < space) {
        const int next = device.peekForHost();
        // An escape that would not fit together with its 0 stays queued for the next transfer:
        // with space 2 and "a" then the escape queued, "a" is placed, the escape would need 3
        // bytes, and the loop stops with 1.
        if (next < 0 || (next == escape && placed + 2 > space))
            break;
        quint8 byte = 0;
        device.read(&byte, 1);
        data[placed++] = byte;
        // The 0 after the escape marks it as a data byte rather than an event; placed can
        // therefore exceed the number of bytes taken from the device.
        if (byte == escape)
            data[placed++] = 0;
    }
    return placed;
}

} // namespace

int SimulatedCp210xChip::control(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs,
                                 quint8 requestType, quint8 request, quint16 value, quint16 index,
                                 unsigned char *data, quint16 length)
{
    // Bit 7 of bmRequestType set means device-to-host; only host-to-device requests carry data
    // worth recording.
    const bool toChip = !(requestType & 0x80);
    SimulatedControlRequest received{requestType, request, value, index, length, QByteArray()};
    if (toChip && data)
        received.data = QByteArray(reinterpret_cast<const char *>(data), length);
    // The newest requests are kept, as the device keeps its calls: the worker asks for the queue on every
    // pass, and a long run under usb-sim must not grow without end.
    port.requests.append(received);
    // The list is trimmed only once it passes twice the limit, and then back down to the limit, so
    // removals are rare: after a trim, CallRecordLimit more requests arrive before the next one.
    if (port.requests.size() > 2 * VirtualDevice::CallRecordLimit)
        port.requests.remove(0, port.requests.size() - VirtualDevice::CallRecordLimit);

    // Injected timeouts come after the recording, so a request that times out still shows in
    // port.requests; each such request uses up one count.
    if (port.controlTimeouts > 0) {
        --port.controlTimeouts;
        return UsbResult::Timeout;
    }
    switch (requestType) {
    // Interface requests are answered only when wIndex names the chip's own interface; any other
    // index stalls.
    case Request::ToInterface:
        return index == Request::Interface ? toInterface(port, device, nowNs, request, value, data, length)
                                           : UsbResult::Pipe;
    case Request::FromInterface:
        return index == Request::Interface ? fromInterface(port, device, request, data, length)
                                           : UsbResult::Pipe;
    case Request::FromDevice:
        if (request != Request::VendorSpecific)
            return UsbResult::Pipe;
        return fromDevice(port, device, value, data, length);
    case Request::ToDevice:
        // Parts without GPIO stall the request.
        if (request != Request::VendorSpecific || value != Request::WriteLatch || !port.part->gpioLatch)
            return UsbResult::Pipe;
        // wIndex carries the pins to change in its low byte, limited to the board's latch pins,
        // and their new levels above LatchStateShift.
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
    // A halted endpoint stalls before anything else, so stalled transfers do not count down a
    // pending unplug.
    if (port.haltedEndpoints.contains(endpoint))
        return UsbResult::Pipe;
    // An armed unplug lets transfersBeforeUnplug transfers on its endpoint pass first, then fires
    // once and disarms by clearing unplugAtEndpoint.
    bool unplugNow = port.unplugAtEndpoint == endpoint;
    if (unplugNow && port.transfersBeforeUnplug > 0) {
        --port.transfersBeforeUnplug;
        unplugNow = false;
    }
    if (unplugNow)
        port.unplugAtEndpoint = 0;
    if (endpoint == port.part->bulkOut) {
        if (!port.uartEnabled)
            return UsbResult::Timeout;
        // Pulled out part-way: the first half made it onto the wire.
        const int sent = unplugNow ? length / 2 : length;
        // A 64-byte write cut short by the unplug puts 32 bytes on the UART and reports 32
        // transferred before returning NoDevice.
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
    // Injected I/O errors on bulk IN are used up one per transfer, before the unplug and UART
    // checks.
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
    if (port.eventEscape != 0) {
        *transferred = takeEscaped(port.eventEscape, device, data, length);
        // The same end rule as for plain data below, applied to the escaped bytes placed.
        const bool ended = *transferred == length || *transferred % Request::PacketSize != 0;
        return ended ? 0 : UsbResult::Timeout;
    }
    const int waiting = int(device.queuedForHost());
    // The largest packet multiple within length: asked for 100 with 64-byte packets, whole is 64.
    const int whole = length / Request::PacketSize * Request::PacketSize;
    if (waiting > length && whole < length) {
        // The next packet is longer than the space left in the transfer: the host sees babble, the chip
        // has sent the packet and its bytes are lost.
        *transferred = int(device.read(data, quint32(whole)));
        // With 150 bytes waiting and a length of 100, 64 reach the host, then min(64, 150 - 64) =
        // 64 more are read and dropped; with 120 waiting, 56 are dropped.
        QByteArray lost(qMin(Request::PacketSize, waiting - whole), '\0');
        device.read(reinterpret_cast<quint8 *>(lost.data()), quint32(lost.size()));
        return UsbResult::Overflow;
    }
    *transferred = int(device.read(data, quint32(qMin(waiting, length))));
    // A transfer ends on a short packet or when full; after a full packet the host waits for more.
    const bool ended = *transferred == length || *transferred % Request::PacketSize != 0;
    // With 64 waiting and a length of 128, one full packet arrives and the result is Timeout with
    // 64 transferred; with 30 waiting, 30 arrive and the result is 0.
    return ended ? 0 : UsbResult::Timeout;
}
