// CP210x control requests.
#include "cp210x/Cp210xRequests.h"

#include "cp210x/Cp210xProtocol.h"
#include "cp210x/UsbResult.h"

#include <array>

namespace Cp210xRequests {
namespace {

int toInterface(UsbDeviceHandle &handle, quint8 request, quint16 value, unsigned char *data = nullptr,
                quint16 length = 0)
{
    const int result = handle.controlTransfer(Cp210x::RequestTypeToInterface, request, value,
                                              Cp210x::InterfaceNumber, data, length, ControlTimeoutMs);
    return result < 0 ? result : UsbResult::Success;
}

quint32 littleEndian32(const unsigned char *bytes)
{
    return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
}

} // namespace

int enableUart(UsbDeviceHandle &handle, bool enable)
{
    return toInterface(handle, Cp210x::IfcEnable, enable ? Cp210x::UartEnable : Cp210x::UartDisable);
}

int setBaudRate(UsbDeviceHandle &handle, quint32 baudRate)
{
    std::array<unsigned char, Cp210x::BaudRateLength> data{
        {quint8(baudRate), quint8(baudRate >> 8), quint8(baudRate >> 16), quint8(baudRate >> 24)}};
    return toInterface(handle, Cp210x::SetBaudRate, 0, data.data(), quint16(data.size()));
}

int setLineControl(UsbDeviceHandle &handle, quint16 lineControl)
{
    return toInterface(handle, Cp210x::SetLineCtl, lineControl);
}

int purge(UsbDeviceHandle &handle, bool transmit, bool receive)
{
    const quint16 queues = (transmit ? Cp210x::PurgeTransmit : 0) | (receive ? Cp210x::PurgeReceive : 0);
    return toInterface(handle, Cp210x::Purge, queues);
}

int writeLatch(UsbDeviceHandle &handle, quint8 mask, quint8 value)
{
    const quint16 index = quint16(value << Cp210x::LatchShift | mask);
    const int result = handle.controlTransfer(Cp210x::RequestTypeToDevice, Cp210x::VendorSpecific,
                                              Cp210x::WriteLatch, index, nullptr, 0, ControlTimeoutMs);
    return result < 0 ? result : UsbResult::Success;
}

int receiveQueueLength(UsbDeviceHandle &handle, quint32 *length)
{
    std::array<unsigned char, Cp210x::CommStatusLength> status{};
    const int result = handle.controlTransfer(Cp210x::RequestTypeFromInterface, Cp210x::GetCommStatus, 0,
                                              Cp210x::InterfaceNumber, status.data(), quint16(status.size()),
                                              ControlTimeoutMs);
    if (result < 0)
        return result;
    // A short reply carries no count we could trust.
    if (result < Cp210x::CommStatusLength)
        return UsbResult::Io;
    *length = littleEndian32(status.data() + Cp210x::CommStatusInQueueOffset);
    return UsbResult::Success;
}

} // namespace Cp210xRequests
