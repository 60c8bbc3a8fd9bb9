// Listing the devices libusb sees.
#include "cp210x/LibusbBus.h"

#include "cp210x/LibusbDevice.h"
#include "cp210x/UsbResult.h"

#include <QThread>
#include <sys/time.h>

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

int LibusbBus::handleEvents(unsigned int timeoutMs)
{
    if (!m_Context) {
        QThread::msleep(timeoutMs);
        return UsbResult::NotSupported;
    }
    timeval timeout{time_t(timeoutMs / 1000), suseconds_t(timeoutMs % 1000 * 1000)};
    return libusb_handle_events_timeout_completed(m_Context.get(), &timeout, nullptr);
}

void LibusbBus::interruptEvents()
{
    if (m_Context)
        libusb_interrupt_event_handler(m_Context.get());
}
