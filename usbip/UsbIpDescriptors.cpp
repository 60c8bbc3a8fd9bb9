// Device, configuration and string descriptors of a simulated CP210x.
#include "usbip/UsbIpDescriptors.h"

#include "sim/SimulatedCp210x.h"
#include "usbip/UsbIpProtocol.h"

namespace {

using namespace UsbStandard;

// Writes the value little-endian, low byte first, as USB descriptors need: 0x0409 appends 0x09
// then 0x04.
void append16(QByteArray *bytes, quint16 value)
{
    bytes->append(char(value & 0xFF));
    bytes->append(char(value >> 8));
}

// Appends one 7-byte endpoint descriptor. The address is used as the part gives it, so it carries
// the direction bit, and wMaxPacketSize is the bulk packet size written as two bytes.
void appendEndpoint(QByteArray *bytes, quint8 address)
{
    bytes->append(char(EndpointDescriptorSize));
    bytes->append(char(EndpointDescriptor));
    bytes->append(char(address));
    bytes->append(char(BulkTransfer));
    append16(bytes, SimulatedCp210xRequests::PacketSize);
    bytes->append(char(0)); // bInterval, unused for bulk
}

} // namespace

// The appends follow the descriptor's field order and add up to exactly DeviceDescriptorSize (18)
// bytes, which the first byte states.
QByteArray UsbIpDescriptors::device(const SimulatedUsbPort &port)
{
    QByteArray bytes;
    bytes.append(char(DeviceDescriptorSize));
    bytes.append(char(DeviceDescriptor));
    append16(&bytes, port.part->usbRelease);
    bytes.append(char(0)); // class, subclass, protocol: given per interface
    bytes.append(char(0));
    bytes.append(char(0));
    // bMaxPacketSize0 of the control endpoint is set to the bulk packet size.
    bytes.append(char(SimulatedCp210xRequests::PacketSize));
    append16(&bytes, port.vendorId);
    append16(&bytes, port.productId);
    append16(&bytes, port.part->deviceRelease);
    bytes.append(char(SimulatedCp210x::ManufacturerIndex));
    bytes.append(char(SimulatedCp210x::ProductIndex));
    // Index 0 tells the host there is no serial string. This matches string(), which gives an
    // empty result for the serial index on such a port.
    bytes.append(char(port.serialStringPresent ? SimulatedCp210x::SerialNumberIndex : 0));
    bytes.append(char(1)); // bNumConfigurations
    return bytes;
}

QByteArray UsbIpDescriptors::configuration(const SimulatedUsbPort &port)
{
    // wTotalLength counts every descriptor that follows the configuration: 9 + 9 + 2 × 7 = 32
    // bytes with endpoints, or 18 without.
    const int endpoints = port.bulkEndpoints ? 2 : 0;
    const int total =
        ConfigurationDescriptorSize + InterfaceDescriptorSize + endpoints * EndpointDescriptorSize;
    QByteArray bytes;
    bytes.append(char(ConfigurationDescriptorSize));
    bytes.append(char(ConfigurationDescriptor));
    append16(&bytes, quint16(total));
    bytes.append(char(1)); // bNumInterfaces
    // bConfigurationValue: the value a SetConfiguration request selects.
    bytes.append(char(Configuration));
    bytes.append(char(0)); // iConfiguration
    bytes.append(char(BusPowered));
    bytes.append(char(port.part->maxPowerUnits));

    bytes.append(char(InterfaceDescriptorSize));
    bytes.append(char(InterfaceDescriptor));
    bytes.append(char(SimulatedCp210xRequests::Interface));
    bytes.append(char(0)); // bAlternateSetting
    bytes.append(char(endpoints));
    bytes.append(char(VendorSpecificClass));
    bytes.append(char(0));
    bytes.append(char(0));
    bytes.append(char(SimulatedCp210x::ProductIndex)); // the parts name their interface as the product
    if (port.bulkEndpoints) {
        appendEndpoint(&bytes, port.part->bulkIn);
        appendEndpoint(&bytes, port.part->bulkOut);
    }
    return bytes;
}

// Index 0 answers 4 bytes: length, type, then 0x0409 as 09 04.
QByteArray UsbIpDescriptors::string(quint8 index, const SimulatedUsbPort &port, const QString &serialNumber,
                                    const QString &description)
{
    QByteArray bytes;
    if (index == 0) {
        bytes.append(char(4));
        bytes.append(char(StringDescriptor));
        append16(&bytes, EnglishUs);
        return bytes;
    }
    if (index == SimulatedCp210x::SerialNumberIndex && !port.serialStringPresent)
        return bytes;
    const QString text = QString::fromUtf8(SimulatedCp210x::stringOf(index, serialNumber, description));
    // An empty array is what callers see as "no string for this index".
    if (text.isEmpty())
        return bytes;
    // A descriptor's length is one byte.
    const QString fitting = text.left((255 - 2) / 2);
    // At most 126 UTF-16 units fit, so the length is at most 2 + 252 = 254. For example, a 6-unit
    // text gives 14.
    bytes.append(char(2 + 2 * fitting.size()));
    bytes.append(char(StringDescriptor));
    // Each QChar is one UTF-16 code unit. A character outside the BMP is already two surrogate
    // units and is counted twice by size().
    for (const QChar c : fitting)
        append16(&bytes, c.unicode());
    return bytes;
}
