// A device on the bus: its descriptor, its place, opening it, its sysfs attributes.
#include "cp210x/LibusbDevice.h"

#include "cp210x/LibusbDeviceHandle.h"
#include "cp210x/UsbResult.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <unistd.h>

namespace {

// The deepest hub chain USB allows.
constexpr int MaxPortDepth = 7;
// How far below its interface's folder the kernel puts a tty ("ttyUSB0/tty/ttyUSB0").
constexpr int MaxTtyDepth = 3;
// Attributes are short texts; a product string holds at most 255 bytes.
constexpr qint64 MaxAttributeLength = 4096;

} // namespace

LibusbDevice::LibusbDevice(LibusbContext context, libusb_device *device)
    : m_Context(std::move(context)), m_Device(libusb_ref_device(device))
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(m_Device, &descriptor) == 0) {
        m_Description.vendorId = descriptor.idVendor;
        m_Description.productId = descriptor.idProduct;
        m_Description.productIndex = descriptor.iProduct;
        m_Description.serialNumberIndex = descriptor.iSerialNumber;
    }
    m_Description.busNumber = libusb_get_bus_number(m_Device);
    m_Description.deviceAddress = libusb_get_device_address(m_Device);
    std::array<quint8, MaxPortDepth> ports{};
    const int depth = libusb_get_port_numbers(m_Device, ports.data(), int(ports.size()));
    for (int i = 0; i < depth; ++i)
        m_Description.portPath.append(ports[size_t(i)]);
}

LibusbDevice::~LibusbDevice()
{
    libusb_unref_device(m_Device);
}

UsbDeviceDescription LibusbDevice::description() const
{
    return m_Description;
}

int LibusbDevice::open(std::unique_ptr<UsbDeviceHandle> *handle)
{
    libusb_device_handle *opened = nullptr;
    const int result = libusb_open(m_Device, &opened);
    if (result < 0)
        return result;
    *handle = std::make_unique<LibusbDeviceHandle>(m_Context, opened);
    return UsbResult::Success;
}

int LibusbDevice::accessCheck() const
{
    const QByteArray node = QStringLiteral("/dev/bus/usb/%1/%2")
                                .arg(m_Description.busNumber, 3, 10, QLatin1Char('0'))
                                .arg(m_Description.deviceAddress, 3, 10, QLatin1Char('0'))
                                .toLocal8Bit();
    if (access(node.constData(), R_OK | W_OK) == 0)
        return UsbResult::Success;
    return errno == EACCES || errno == EPERM || errno == EROFS ? UsbResult::Access : UsbResult::NotFound;
}

QByteArray LibusbDevice::sysfsAttribute(const char *name) const
{
    QFile file(
        QStringLiteral("/sys/bus/usb/devices/%1/%2").arg(m_Description.kernelName(), QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text = file.read(MaxAttributeLength);
    while (text.endsWith('\n'))
        text.chop(1);
    return text;
}

QString LibusbDevice::ttyNode(int interfaceNumber) const
{
    // The interface's folder ("1-2:1.0", configuration 1, interface 0) holds the tty a few levels down:
    // "ttyUSB0/tty/ttyUSB0" under a USB serial driver, "tty/ttyACM0" under CDC ACM. It is the device
    // whose subsystem is the tty class.
    const QDir devices(QStringLiteral("/sys/bus/usb/devices"));
    const QString suffix = QStringLiteral(".%1").arg(interfaceNumber);
    const QStringList interfaces = devices.entryList({m_Description.kernelName() + QStringLiteral(":*")},
                                                     QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &interface : interfaces) {
        if (!interface.endsWith(suffix))
            continue;
        QStringList level = {QFileInfo(devices.filePath(interface)).canonicalFilePath()};
        for (int depth = 0; depth < MaxTtyDepth && !level.isEmpty(); ++depth) {
            QStringList next;
            for (const QString &folder : qAsConst(level)) {
                // Real folders only: the links (subsystem, driver, port) lead back up the tree.
                const QFileInfoList children =
                    QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
                for (const QFileInfo &child : children) {
                    const QFileInfo subsystem(child.filePath() + QStringLiteral("/subsystem"));
                    if (subsystem.isSymLink() && QFileInfo(subsystem.symLinkTarget()).fileName() == "tty")
                        return QStringLiteral("/dev/") + child.fileName();
                    next.append(child.filePath());
                }
            }
            level = next;
        }
    }
    return QString();
}
