// Listing serial ports and their USB devices through libudev.
#include "tty/UdevPortSource.h"

#include <libudev.h>
#include <memory>

namespace {

// One deleter with an overload per libudev type, so UdevPointer drops each reference when it
// leaves scope, on the early returns as well.
struct UdevDeleter
{
    void operator()(udev *context) const { udev_unref(context); }
    void operator()(udev_enumerate *enumerate) const { udev_enumerate_unref(enumerate); }
    void operator()(udev_device *device) const { udev_device_unref(device); }
};
template <typename T> using UdevPointer = std::unique_ptr<T, UdevDeleter>;

// A null value becomes an empty array, and the value is trimmed so surrounding blanks reach
// neither the number parsing nor the records.
QByteArray text(const char *value)
{
    return value ? QByteArray(value).trimmed() : QByteArray();
}

// A missing or unparsable value gives 0, e.g. idVendor "10c4" in base 16 gives 0x10C4, and a
// missing one gives 0.
int number(const char *value, int base)
{
    bool ok = false;
    const int parsed = text(value).toInt(&ok, base);
    return ok ? parsed : 0;
}

// The attribute, else the property udev derived from it.
QByteArray usbString(udev_device *usbDevice, udev_device *port, const char *attribute, const char *property)
{
    // An attribute that is present but blank after trimming also falls back to the udev property.
    QByteArray value = text(udev_device_get_sysattr_value(usbDevice, attribute));
    if (value.isEmpty())
        value = text(udev_device_get_property_value(port, property));
    return value;
}

// Finds the gpio-subsystem devices below the interface and returns the first device node under
// /dev/gpiochip. It returns an empty string when any enumeration step fails or no chip has such a
// node.
QString gpioChipBelow(udev *context, udev_device *interface)
{
    UdevPointer<udev_enumerate> enumerate(udev_enumerate_new(context));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "gpio") < 0 ||
        udev_enumerate_add_match_parent(enumerate.get(), interface) < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return QString();
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        UdevPointer<udev_device> chip(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
        const char *node = chip ? udev_device_get_devnode(chip.get()) : nullptr;
        if (node && QByteArray(node).startsWith("/dev/gpiochip"))
            return QString::fromLocal8Bit(node);
    }
    return QString();
}

} // namespace

bool UdevPortSource::usbPorts(QVector<TtyPortRecord> *ports)
{
    // Cleared first, so a false return leaves an empty list behind.
    ports->clear();
    UdevPointer<udev> context(udev_new());
    if (!context)
        return false;
    UdevPointer<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return false;

    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        UdevPointer<udev_device> port(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!port)
            continue;
        const char *node = udev_device_get_devnode(port.get());
        // Parents belong to the child: they are not unreferenced here.
        udev_device *usbDevice =
            udev_device_get_parent_with_subsystem_devtype(port.get(), "usb", "usb_device");
        udev_device *interface =
            udev_device_get_parent_with_subsystem_devtype(port.get(), "usb", "usb_interface");
        // Ttys without a device node or without both USB parents are not USB serial ports and are
        // skipped.
        if (!node || !usbDevice || !interface)
            continue;
        TtyPortRecord record;
        record.path = QString::fromLocal8Bit(node);
        record.usb = true;
        record.vendorId = quint16(number(udev_device_get_sysattr_value(usbDevice, "idVendor"), 16));
        record.productId = quint16(number(udev_device_get_sysattr_value(usbDevice, "idProduct"), 16));
        record.busNumber = number(udev_device_get_sysattr_value(usbDevice, "busnum"), 10);
        // The kernel name, such as "1-2.3", which the list order splits into port numbers.
        record.usbPlace = QString::fromLocal8Bit(udev_device_get_sysname(usbDevice));
        // bInterfaceNumber is hexadecimal, hence base 16: "0a" gives 10.
        record.interfaceNumber = number(udev_device_get_sysattr_value(interface, "bInterfaceNumber"), 16);
        record.serialNumber = usbString(usbDevice, port.get(), "serial", "ID_SERIAL_SHORT");
        record.product = usbString(usbDevice, port.get(), "product", "ID_MODEL");
        record.gpioChip = gpioChipBelow(context.get(), interface);
        ports->append(record);
    }
    // True also when no tty qualified, with the list left empty.
    return true;
}
