// Listing the devices libusb sees.
#include "cp210x/LibusbBus.h"

#include "cp210x/LibusbDevice.h"
#include "cp210x/UsbResult.h"

LibusbBus::LibusbBus() : m_Context(openLibusbContext()) {}

int LibusbBus::listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices)
{
    devices->clear();
    if (!m_Context)
        return UsbResult::NotSupported;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(m_Context.get(), &list);
    if (count < 0)
        return int(count);
    // Each device takes its own reference, so the list can go with its references at once.
    const std::unique_ptr<libusb_device *, void (*)(libusb_device **)> listOwner(
        list, [](libusb_device **owned) { libusb_free_device_list(owned, 1); });
    for (ssize_t i = 0; i < count; ++i)
        devices->push_back(std::make_shared<LibusbDevice>(m_Context, list[i]));
    return UsbResult::Success;
}
