// A simulated CP210x on the bus: descriptor, opening, sysfs attributes.
#include "sim/SimulatedCp210x.h"

#include "cp210x/UsbResult.h"
#include "sim/SimulatedCp210xHandle.h"
#include "sim/SimulatedUsbBus.h"
#include "sim/VirtualDevice.h"

#include <cstring>

namespace {

// Shared by the string descriptor and the sysfs attribute, so both report the same manufacturer
// text.
constexpr char Manufacturer[] = "Silicon Labs";

} // namespace

// The description is copied by value from the port here and does not follow later changes to the
// port.
SimulatedCp210x::SimulatedCp210x(SimulatedUsbBus &bus, int boardId, const SimulatedUsbPort &port)
    : m_Bus(bus), m_BoardId(boardId), m_PlugSession(port.plugSession)
{
    m_Description.vendorId = port.vendorId;
    m_Description.productId = port.productId;
    m_Description.busNumber = port.busNumber;
    m_Description.deviceAddress = port.deviceAddress;
    m_Description.portPath = port.portPath;
    m_Description.productIndex = ProductIndex;
    // Index 0 tells the host that the device has no serial number string.
    m_Description.serialNumberIndex = port.serialStringPresent ? SerialNumberIndex : 0;
}

UsbDeviceDescription SimulatedCp210x::description() const
{
    return m_Description;
}

QByteArray SimulatedCp210x::stringOf(quint8 index, const QString &serialNumber, const QString &description)
{
    switch (index) {
    case ManufacturerIndex:
        return Manufacturer;
    case ProductIndex:
        return description.toUtf8();
    case SerialNumberIndex:
        return serialNumber.toUtf8();
    default:
        return QByteArray();
    }
}

int SimulatedCp210x::open(std::unique_ptr<UsbDeviceHandle> *handle)
{
    // The access check and the open count run inside withPort for this board and plug session; a
    // negative result, such as Access, returns before *handle is set.
    const int result =
        m_Bus.withPort(m_BoardId, m_PlugSession, [](SimulatedUsbPort &port, VirtualDevice &device, qint64) {
            if (port.accessDenied || device.accessDenied())
                return UsbResult::Access;
            // Counted only when access is granted, so the count reflects successful opens alone.
            ++port.opens;
            return UsbResult::Success;
        });
    if (result < 0)
        return result;
    *handle = std::make_unique<SimulatedCp210xHandle>(m_Bus, m_BoardId, m_PlugSession);
    return UsbResult::Success;
}

// The same access test as open, without counting an open or creating a handle.
int SimulatedCp210x::accessCheck() const
{
    return m_Bus.withPort(
        m_BoardId, m_PlugSession, [](SimulatedUsbPort &port, VirtualDevice &device, qint64) {
            return port.accessDenied || device.accessDenied() ? UsbResult::Access : UsbResult::Success;
        });
}

QByteArray SimulatedCp210x::sysfsAttribute(const char *name) const
{
    QByteArray text;
    // An unknown name, or "serial" on a port without a serial string, leaves the text empty; the
    // result of withPort is not checked.
    m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &device, qint64) {
        if (std::strcmp(name, "serial") == 0 && port.serialStringPresent)
            text = stringOf(SerialNumberIndex, device.serialNumber(), device.description());
        else if (std::strcmp(name, "product") == 0)
            text = stringOf(ProductIndex, device.serialNumber(), device.description());
        else if (std::strcmp(name, "manufacturer") == 0)
            text = Manufacturer;
        return UsbResult::Success;
    });
    return text;
}

QString SimulatedCp210x::ttyNode(int interfaceNumber) const
{
    QString node;
    // The node stays empty for any other interface, or while the kernel driver is detached.
    m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        if (interfaceNumber == SimulatedCp210xRequests::Interface && port.kernelDriverBound)
            node = port.ttyNode;
        return UsbResult::Success;
    });
    return node;
}
