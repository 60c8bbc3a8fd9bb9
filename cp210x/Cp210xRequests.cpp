// CP210x control requests.
#include "cp210x/Cp210xRequests.h"

#include "cp210x/Cp210xProtocol.h"
#include "cp210x/UsbResult.h"

#include <array>

namespace Cp210xRequests {
namespace {

// Sends a request to the CP210x interface, passing Cp210x::InterfaceNumber as the index, with the
// setting carried in value and any payload in data. A successful control transfer returns the
// count of bytes moved, so every non-negative result becomes Success and a negative code passes
// through unchanged.
int toInterface(UsbDeviceHandle &handle, quint8 request, quint16 value, unsigned char *data = nullptr,
                quint16 length = 0)
{
    const int result = handle.controlTransfer(Cp210x::RequestTypeToInterface, request, value,
                                              Cp210x::InterfaceNumber, data, length, ControlTimeoutMs);
    return result < 0 ? result : UsbResult::Success;
}

// Puts the four bytes together lowest first: bytes 01 02 00 00 give 0x00000201, which is 513.
quint32 littleEndian32(const unsigned char *bytes)
{
    return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
}

// Does the reverse of littleEndian32: 115200 is 0x0001C200, so the bytes written are 00 C2 01 00.
void putLittleEndian32(unsigned char *bytes, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = quint8(value >> (8 * i));
}

} // namespace

int enableUart(UsbDeviceHandle &handle, bool enable)
{
    return toInterface(handle, Cp210x::IfcEnable, enable ? Cp210x::UartEnable : Cp210x::UartDisable);
}

int setBaudRate(UsbDeviceHandle &handle, quint32 baudRate)
{
    std::array<unsigned char, Cp210x::BaudRateLength> data{};
    // The rate goes in the data stage as a little-endian word, and the value field stays 0.
    putLittleEndian32(data.data(), baudRate);
    return toInterface(handle, Cp210x::SetBaudRate, 0, data.data(), quint16(data.size()));
}

int setLineControl(UsbDeviceHandle &handle, quint16 lineControl)
{
    return toInterface(handle, Cp210x::SetLineCtl, lineControl);
}

int purge(UsbDeviceHandle &handle, bool transmit, bool receive)
{
    // Each flag adds its own bit, so passing false for both sends a value of 0.
    const quint16 queues = (transmit ? Cp210x::PurgeTransmit : 0) | (receive ? Cp210x::PurgeReceive : 0);
    return toInterface(handle, Cp210x::Purge, queues);
}

int writeLatch(UsbDeviceHandle &handle, quint8 mask, quint8 value)
{
    // The latch value is shifted up by LatchShift and the mask fills the low bits. Both go in the
    // index field, because the value field carries the WriteLatch request code under the
    // VendorSpecific request.
    const quint16 index = quint16(value << Cp210x::LatchShift | mask);
    const int result = handle.controlTransfer(Cp210x::RequestTypeToDevice, Cp210x::VendorSpecific,
                                              Cp210x::WriteLatch, index, nullptr, 0, ControlTimeoutMs);
    return result < 0 ? result : UsbResult::Success;
}

int partNumber(UsbDeviceHandle &handle, quint8 *number)
{
    unsigned char reply = 0;
    const int result =
        handle.controlTransfer(Cp210x::RequestTypeFromDevice, Cp210x::VendorSpecific, Cp210x::GetPartNumber,
                               0, &reply, Cp210x::PartNumberLength, ControlTimeoutMs);
    if (result < 0)
        return result;
    // A reply shorter than asked for counts as Io, so *number is written only after a full reply.
    if (result < Cp210x::PartNumberLength)
        return UsbResult::Io;
    *number = reply;
    return UsbResult::Success;
}

// Clearing *changed first keeps it false on every path that returns before the write, including a
// failed read.
int switchOffFlowControl(UsbDeviceHandle &handle, bool *changed)
{
    *changed = false;
    std::array<unsigned char, Cp210x::FlowLength> flow{};
    const int result =
        handle.controlTransfer(Cp210x::RequestTypeFromInterface, Cp210x::GetFlow, 0, Cp210x::InterfaceNumber,
                               flow.data(), quint16(flow.size()), ControlTimeoutMs);
    if (result < 0)
        return result;
    // A short reply tells no setting we could write back unchanged.
    if (result < Cp210x::FlowLength)
        return UsbResult::Io;
    // The handshake word starts the reply and the replace word sits at FlowReplaceOffset. Both are
    // read little-endian, as they are written back below.
    const quint32 handshake = littleEndian32(flow.data());
    const quint32 replace = littleEndian32(flow.data() + Cp210x::FlowReplaceOffset);
    const bool rtsFlow = (replace & Cp210x::RtsControlMask) == Cp210x::RtsFlowControl;
    // When none of the three controls is on, nothing is written and the call succeeds.
    if (!(handshake & Cp210x::CtsHandshake) && !(replace & Cp210x::AutoXonXoff) && !rtsFlow)
        return UsbResult::Success;
    // RTS flow control gives way to RTS held active, as the kernel's driver leaves it.
    const quint32 rts = rtsFlow ? Cp210x::RtsActive : (replace & Cp210x::RtsControlMask);
    // Only the CTS bit is cleared, so the other handshake bits go back as they were read.
    putLittleEndian32(flow.data(), handshake & ~Cp210x::CtsHandshake);
    // The XON/XOFF bit and the whole RTS field are cleared, and then rts is put in. An RTS mode
    // other than flow control is therefore kept as it was.
    putLittleEndian32(flow.data() + Cp210x::FlowReplaceOffset,
                      (replace & ~(Cp210x::AutoXonXoff | Cp210x::RtsControlMask)) | rts);
    *changed = true;
    // *changed is already true here, so a SetFlow that fails still reports true along with its
    // error code.
    return toInterface(handle, Cp210x::SetFlow, 0, flow.data(), quint16(flow.size()));
}

} // namespace Cp210xRequests
