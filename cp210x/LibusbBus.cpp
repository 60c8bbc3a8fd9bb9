// Listing the devices libusb sees, and running the completions of every session still in use.
#include "cp210x/LibusbBus.h"

#include "cp210x/LibusbDevice.h"
#include "cp210x/UsbResult.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <poll.h>
#include <sys/time.h>

namespace {

constexpr qint64 MaxAttributeLength = 16;

} // namespace

LibusbBus::LibusbBus(QString udevControl, QString sysfsDevices)
    : m_UdevControl(std::move(udevControl)), m_SysfsDevices(std::move(sysfsDevices))
{
    // Read before the session starts: a device that comes in between only makes the next listing start
    // another one.
    m_DeviceSet = sysfsDeviceSet();
    m_Context = openLibusbContext();
}

QByteArray LibusbBus::sysfsDeviceSet() const
{
    // Devices are named "usb1", "1-2", "1-2.3"; interfaces ("1-2:1.0") carry a colon.
    QStringList devices;
    const QDir folder(m_SysfsDevices);
    for (const QString &name : folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (name.contains(QLatin1Char(':')))
            continue;
        QFile address(folder.filePath(name + QStringLiteral("/devnum")));
        const QByteArray number =
            address.open(QIODevice::ReadOnly) ? address.read(MaxAttributeLength).trimmed() : QByteArray();
        devices.append(name + QLatin1Char('@') + QString::fromLatin1(number));
    }
    devices.sort();
    return devices.join(QLatin1Char(' ')).toLatin1();
}

LibusbContext LibusbBus::listingContext()
{
    QMutexLocker lock(&m_Lock);
    if (!m_Context || QFileInfo::exists(m_UdevControl))
        return m_Context;
    const QByteArray deviceSet = sysfsDeviceSet();
    if (deviceSet == m_DeviceSet)
        return m_Context;
    // A new session scans the bus as it is now.
    LibusbContext fresh = openLibusbContext();
    if (!fresh)
        return m_Context;
    m_OlderContexts.push_back(m_Context);
    m_Context = std::move(fresh);
    m_DeviceSet = deviceSet;
    return m_Context;
}

int LibusbBus::listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices)
{
    devices->clear();
    const LibusbContext context = listingContext();
    if (!context)
        return UsbResult::NotSupported;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    if (count < 0)
        return int(count);
    // Each device takes its own reference, so the list can go with its references at once.
    const std::unique_ptr<libusb_device *, void (*)(libusb_device **)> listOwner(
        list, [](libusb_device **owned) { libusb_free_device_list(owned, 1); });
    for (ssize_t i = 0; i < count; ++i)
        devices->push_back(std::make_shared<LibusbDevice>(context, list[i]));
    return UsbResult::Success;
}

std::vector<LibusbContext> LibusbBus::liveContexts()
{
    QMutexLocker lock(&m_Lock);
    std::vector<LibusbContext> live;
    if (m_Context)
        live.push_back(m_Context);
    for (auto older = m_OlderContexts.begin(); older != m_OlderContexts.end();) {
        if (LibusbContext context = older->lock()) {
            live.push_back(std::move(context));
            ++older;
        } else {
            older = m_OlderContexts.erase(older);
        }
    }
    return live;
}

int LibusbBus::handleEvents(unsigned int timeoutMs)
{
    const std::vector<LibusbContext> contexts = liveContexts();
    if (contexts.empty()) {
        QThread::msleep(timeoutMs);
        return UsbResult::NotSupported;
    }
    timeval timeout{time_t(timeoutMs / 1000), suseconds_t(timeoutMs % 1000 * 1000)};
    if (contexts.size() == 1)
        return libusb_handle_events_timeout_completed(contexts.front().get(), &timeout, nullptr);

    // Several sessions: one wait on all their descriptors, then each handles what is ready without waiting.
    std::vector<pollfd> descriptors;
    for (const LibusbContext &context : contexts) {
        const libusb_pollfd **list = libusb_get_pollfds(context.get());
        for (const libusb_pollfd **entry = list; entry && *entry; ++entry)
            descriptors.push_back(pollfd{(*entry)->fd, (*entry)->events, 0});
        libusb_free_pollfds(list);
    }
    ::poll(descriptors.data(), nfds_t(descriptors.size()), int(timeoutMs));
    timeval now{0, 0};
    int result = UsbResult::Success;
    for (const LibusbContext &context : contexts) {
        const int handled = libusb_handle_events_timeout_completed(context.get(), &now, nullptr);
        if (handled < 0)
            result = handled;
    }
    return result;
}

void LibusbBus::interruptEvents()
{
    for (const LibusbContext &context : liveContexts())
        libusb_interrupt_event_handler(context.get());
}
