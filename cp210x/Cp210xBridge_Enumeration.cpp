// The `usb` back end: the device list, product strings and opening a device.
#include "cp210x/Cp210xBridge.h"

#include "app/log/Log.h"
#include "cp210x/UsbResult.h"
#include "cp210x/UsbStatus.h"
#include "usb/bridge/ReadmePath.h"

#include <QMutexLocker>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace {

// Appears only in the permission message as the rule file to install; nothing here reads it.
constexpr char UdevRuleFile[] = "60-zelvan-loader.rules";
// Room for text in a product string buffer of ProductStringSize bytes, leaving the last byte for
// the NUL that getProductString writes.
constexpr int MaxStringLength = Bridge::ProductStringSize - 1;

// A strict ordering for std::sort: bus number first, then the port path element by element (a path
// that is a prefix of another sorts first, so {1} comes before {1,2}), then the device address.
bool busOrder(const UsbDeviceDescription &a, const UsbDeviceDescription &b)
{
    if (a.busNumber != b.busNumber)
        return a.busNumber < b.busNumber;
    if (a.portPath != b.portPath)
        return std::lexicographical_compare(a.portPath.begin(), a.portPath.end(), b.portPath.begin(),
                                            b.portPath.end());
    return a.deviceAddress < b.deviceAddress;
}

// Printable ASCII only, so a caller never meets a byte it cannot show; at most a product string's length.
// Each character outside it becomes one '?', as libusb shows a string descriptor.
QByteArray printableAscii(const QByteArray &utf8)
{
    QByteArray clean;
    for (const QChar c : QString::fromUtf8(utf8)) {
        // The cap keeps the result within what getProductString can copy.
        if (clean.size() == MaxStringLength)
            break;
        // Control characters below 0x20 and everything above 0x7E, DEL included, each become '?'.
        clean.append(c.unicode() < 0x20 || c.unicode() > 0x7E ? '?' : char(c.unicode()));
    }
    return clean;
}

// The kernel's attribute, or the string descriptor where the kernel has none: asking a slow device would
// hold the caller up.
QByteArray deviceString(std::unique_ptr<UsbDeviceHandle> *handle, quint8 index, UsbDevice &device,
                        const char *attribute)
{
    // Index 0 means the descriptor names no such string, so neither the sysfs attribute nor the
    // device is consulted.
    if (index == 0)
        return QByteArray();
    // Trimming drops the newline a sysfs attribute file ends with, so "ABC\n" gives "ABC".
    const QByteArray published = printableAscii(device.sysfsAttribute(attribute).trimmed());
    if (!published.isEmpty())
        return published;
    // The handle is opened here only when no earlier call has opened it, so the serial and product
    // reads of one caller share a single open; if the open fails, the string is empty.
    if (!*handle && device.open(handle) < 0)
        return QByteArray();
    // libusb ends the text with a NUL inside the buffer, so the buffer holds one byte more.
    std::array<unsigned char, Bridge::ProductStringSize> text{};
    // A negative length is a failed request and yields an empty string; a longer length is cut to
    // MaxStringLength.
    const int length = (*handle)->stringDescriptorAscii(index, text.data(), int(text.size()));
    if (length < 0)
        return QByteArray();
    return printableAscii(
        QByteArray(reinterpret_cast<const char *>(text.data()), qMin(length, MaxStringLength)));
}

// The error line of a device this user may not open.
QString permissionMessage(const UsbDeviceDescription &description, const QByteArray &serialNumber)
{
    // The IDs print as four zero-padded lowercase hex digits, so a vendor ID of 0x1 prints as
    // 0001.
    return QStringLiteral("no permission to open USB device %1:%2 (serial \"%3\", bus %4, port %5); install "
                          "the udev rule %6 (see " ZELVAN_README_PATH ") and plug the board in again")
        .arg(description.vendorId, 4, 16, QLatin1Char('0'))
        .arg(description.productId, 4, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(serialNumber))
        .arg(description.busNumber)
        .arg(description.kernelName())
        .arg(QLatin1String(UdevRuleFile));
}

} // namespace

Bridge::Status Cp210xBridge::getNumDevices(quint32 *numDevices)
{
    // A null pointer is refused before the bus is touched or the listing changed.
    if (!numDevices)
        return Bridge::InvalidParameter;
    *numDevices = 0;
    std::vector<std::shared_ptr<UsbDevice>> devices;
    const int result = m_Bus->listDevices(&devices);
    if (result < 0) {
        // A bus that cannot be read lists nothing: numbers of the last listing name no device any more.
        QMutexLocker lock(&m_Lock);
        m_Listed.clear();
        // DeviceIoFailed is passed for both fallback statuses, so a timeout and a refusal report
        // the same.
        return bridgeStatusOf(result, Bridge::DeviceIoFailed, Bridge::DeviceIoFailed);
    }

    // Filtering and sorting happen before m_Lock is taken, so other callers are not held up while
    // descriptions are read.
    QVector<Listed> listed;
    for (const std::shared_ptr<UsbDevice> &device : devices) {
        const UsbDeviceDescription description = device->description();
        // Only vendor and product pairs in m_Ids get a device number; every other device is
        // skipped.
        if (!m_Ids.contains(UsbId{description.vendorId, description.productId}))
            continue;
        Listed entry;
        entry.device = device;
        entry.description = description;
        listed.append(entry);
    }
    // After sorting, device numbers follow position on the bus, not the order listDevices
    // returned.
    std::sort(listed.begin(), listed.end(),
              [](const Listed &a, const Listed &b) { return busOrder(a.description, b.description); });

    QMutexLocker lock(&m_Lock);
    QSet<QString> present;
    for (Listed &entry : listed) {
        // The place keys everything kept across listings, because each listing brings new device
        // objects.
        const QString place = entry.description.place();
        present.insert(place);
        // Strings already read for the same place are carried over, so a fresh listing does not
        // make the next getProductString or open ask the device again.
        for (const Listed &known : qAsConst(m_Listed)) {
            if (known.stringsRead && known.description.place() == place) {
                entry.stringsRead = true;
                entry.serialNumber = known.serialNumber;
                entry.product = known.product;
            }
        }
    }
    // Report state is kept only for places in this listing, so a permission failure at a place
    // that left and came back is logged again.
    m_PermissionReported.intersect(present);
    // erase returns the iterator after the removed entry, so the loop advances on both branches.
    for (auto it = m_ChipNames.begin(); it != m_ChipNames.end();)
        it = present.contains(it.key()) ? std::next(it) : m_ChipNames.erase(it);
    for (auto it = m_BusyReported.begin(); it != m_BusyReported.end();)
        it = present.contains(it.key()) ? std::next(it) : m_BusyReported.erase(it);
    for (auto it = m_Refusals.begin(); it != m_Refusals.end();)
        it = present.contains(it.key()) ? std::next(it) : m_Refusals.erase(it);
    // Replacing the listing renumbers devices: number n now means the nth entry of this listing in
    // bus order.
    m_Listed = listed;
    *numDevices = quint32(m_Listed.size());
    // An empty bus is an error for the vendor's library too, and callers rely on that.
    return m_Listed.isEmpty() ? Bridge::DeviceNotFound : Bridge::Success;
}

// Copies the entry for deviceNum into *listed, reading its serial and product strings first if no
// earlier call has; false only when the number is outside the current listing.
bool Cp210xBridge::listedWithStrings(quint32 deviceNum, Listed *listed)
{
    {
        QMutexLocker lock(&m_Lock);
        if (deviceNum >= quint32(m_Listed.size()))
            return false;
        *listed = m_Listed.at(int(deviceNum));
        // The strings are known already, so the lock is released without touching the device.
        if (listed->stringsRead)
            return true;
    }
    // The strings are read with the lock released, because reading may open the device and wait on
    // it.
    std::unique_ptr<UsbDeviceHandle> handle;
    listed->serialNumber =
        deviceString(&handle, listed->description.serialNumberIndex, *listed->device, "serial");
    listed->product = deviceString(&handle, listed->description.productIndex, *listed->device, "product");
    listed->stringsRead = true;
    // The device is closed again before relocking; reading the strings leaves nothing open.
    handle.reset();

    QMutexLocker lock(&m_Lock);
    // A listing made meanwhile holds device objects of its own; the place on the bus names the device, as
    // when a listing carries the strings over.
    for (Listed &entry : m_Listed) {
        // When the place is no longer listed, nothing is stored, though *listed still carries the
        // strings.
        if (entry.description.place() == listed->description.place()) {
            entry.stringsRead = true;
            entry.serialNumber = listed->serialNumber;
            entry.product = listed->product;
        }
    }
    // True even when both strings came back empty.
    return true;
}

Bridge::Status Cp210xBridge::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    // Any option that passes this check and is none of the four named cases takes the default
    // branch and gets the product ID.
    if (!productString || options > Bridge::ProductPid)
        return Bridge::InvalidParameter;
    Listed listed;
    // A number outside the current listing is reported as DeviceNotFound.
    if (!listedWithStrings(deviceNum, &listed))
        return Bridge::DeviceNotFound;
    QByteArray text;
    switch (options) {
    case Bridge::ProductSerialNumber:
        text = listed.serialNumber;
        break;
    case Bridge::ProductDescription:
        text = listed.product;
        break;
    case Bridge::ProductLinkName:
        text = "usb:" + listed.description.kernelName().toLatin1();
        break;
    case Bridge::ProductVid:
        // Four zero-padded uppercase hex digits, so an ID of 0x1a gives "001A".
        text = QByteArray::number(listed.description.vendorId, 16).rightJustified(4, '0').toUpper();
        break;
    default:
        text = QByteArray::number(listed.description.productId, 16).rightJustified(4, '0').toUpper();
        break;
    }
    // Truncating here makes the copy plus its NUL fit ProductStringSize bytes, the least the
    // caller's buffer must hold.
    text = text.left(MaxStringLength);
    std::memcpy(productString, text.constData(), size_t(text.size()));
    productString[text.size()] = '\0';
    return Bridge::Success;
}

namespace {
// Per calling thread, as errno: the workers of one process open their boards side by side.
thread_local Bridge::OpenFailure lastFailedOpen = Bridge::OpenFailure::Unknown;
// Set only by a failed open and cleared when the same thread calls open again.
thread_local QString lastHolder;

// Access, Busy, NoDevice and NotFound have their own failures; every other code becomes BusError.
Bridge::OpenFailure openFailureOf(int usbResult)
{
    switch (usbResult) {
    case UsbResult::Access:
        return Bridge::OpenFailure::Permission;
    case UsbResult::Busy:
        return Bridge::OpenFailure::Busy;
    case UsbResult::NoDevice:
    case UsbResult::NotFound:
        return Bridge::OpenFailure::Gone;
    default:
        return Bridge::OpenFailure::BusError;
    }
}
} // namespace

// Reports the last open made on the calling thread, not on this object.
Bridge::OpenFailure Cp210xBridge::lastOpenFailure() const
{
    return lastFailedOpen;
}

QString Cp210xBridge::lastOpenHolder() const
{
    return lastHolder;
}

Bridge::Status Cp210xBridge::open(quint32 deviceNum, Bridge::Handle *handle)
{
    // Reset first, so a successful open leaves Unknown and an empty holder behind.
    lastFailedOpen = Bridge::OpenFailure::Unknown;
    lastHolder.clear();
    if (!handle)
        return Bridge::InvalidParameter;
    Listed listed;
    // This may read the device's strings, opening it briefly, before the real open.
    if (!listedWithStrings(deviceNum, &listed)) {
        lastFailedOpen = Bridge::OpenFailure::Gone;
        return Bridge::DeviceNotFound;
    }
    const QString place = listed.description.place();
    {
        QMutexLocker lock(&m_Lock);
        // A place already opened through this back end is refused as Busy without any USB request.
        for (const Opened &opened : qAsConst(m_Opened)) {
            if (opened.place == place) {
                lastFailedOpen = Bridge::OpenFailure::Busy;
                return Bridge::DeviceNotFound;
            }
        }
    }
    std::unique_ptr<Cp210xConnection> connection;
    QString refusal;
    QString holder;
    {
        QMutexLocker lock(&m_Lock);
        // The connection's open needs the bus's event thread running, as its header states.
        m_Events.start();
    }
    // The lock is released for the open, which issues several requests to the device.
    const int result = Cp210xConnection::open(*listed.device, listed.description.kernelName(), &connection,
                                              &refusal, &holder);
    {
        QMutexLocker lock(&m_Lock);
        // Success records None, so a later successful open clears an earlier refusal in
        // openRefusal.
        m_Refusals.insert(place, result == UsbResult::Success  ? Refusal::None
                                 : result == UsbResult::Access ? Refusal::Permission
                                 : result == UsbResult::Busy   ? Refusal::Busy
                                                               : Refusal::Other);
        // Cp210xConnection::open sets the connection only once every step has succeeded, so a chip
        // name is kept only for opened boards.
        if (connection)
            m_ChipNames.insert(place, connection->partName());
    }
    if (result < 0) {
        lastFailedOpen = openFailureOf(result);
        lastHolder = holder;
        // Every failure leaves the caller with nothing open, which the worker reads from this status.
        if (result == UsbResult::Access) {
            QMutexLocker lock(&m_Lock);
            // A permission failure is logged once per place, until the place leaves a listing and
            // getNumDevices forgets it.
            if (m_PermissionReported.contains(place))
                return Bridge::DeviceNotFound;
            m_PermissionReported.insert(place);
            LogError("Cp210xBridge::open", "%s",
                     qUtf8Printable(permissionMessage(listed.description, listed.serialNumber)));
        } else if (result == UsbResult::Busy && !refusal.isEmpty()) {
            // The window tries again at every change of the list; the line stands once while the same
            // program holds the port.
            QMutexLocker lock(&m_Lock);
            // The busy line is repeated only when the refusal text changes, for example when
            // another program holds the port.
            if (m_BusyReported.value(place) == refusal)
                return Bridge::DeviceNotFound;
            m_BusyReported.insert(place, refusal);
            LogError("Cp210xBridge::open", "USB device %s: %s",
                     qUtf8Printable(listed.description.kernelName()), qUtf8Printable(refusal));
        } else {
            // Other failures are logged at every attempt; without refusal text, the code's name
            // stands in.
            LogError("Cp210xBridge::open", "USB device %s: %s",
                     qUtf8Printable(listed.description.kernelName()),
                     refusal.isEmpty() ? usbResultName(result) : qUtf8Printable(refusal));
        }
        return Bridge::DeviceNotFound;
    }
    QMutexLocker lock(&m_Lock);
    // After a success, the next busy refusal at this place is logged again.
    m_BusyReported.remove(place);
    *handle = m_NextHandle++;
    // Storing the place lets the check above refuse a second open of the same board.
    m_Opened.insert(*handle, Opened{std::shared_ptr<Cp210xConnection>(std::move(connection)), place});
    return Bridge::Success;
}

BridgeDiagnostics::Access Cp210xBridge::openAccess(quint32 deviceNum)
{
    std::shared_ptr<UsbDevice> device;
    {
        QMutexLocker lock(&m_Lock);
        if (deviceNum >= quint32(m_Listed.size()))
            return Access::Unknown;
        // The shared_ptr keeps the device object alive for the check even if a new listing
        // replaces m_Listed meanwhile.
        device = m_Listed.at(int(deviceNum)).device;
    }
    // accessCheck runs with the lock released; Success maps to Granted, Access to Denied, and any
    // other code to Unknown.
    const int result = device->accessCheck();
    return result == UsbResult::Success  ? Access::Granted
           : result == UsbResult::Access ? Access::Denied
                                         : Access::Unknown;
}

BridgeDiagnostics::Refusal Cp210xBridge::openRefusal(quint32 deviceNum)
{
    QMutexLocker lock(&m_Lock);
    if (deviceNum >= quint32(m_Listed.size()))
        return Refusal::None;
    // None when no open has been tried at this place since it was last listed.
    return m_Refusals.value(m_Listed.at(int(deviceNum)).description.place(), Refusal::None);
}

QString Cp210xBridge::chipName(quint32 deviceNum)
{
    QMutexLocker lock(&m_Lock);
    if (deviceNum >= quint32(m_Listed.size()))
        return QString();
    // Empty until an open at this place succeeds.
    return m_ChipNames.value(m_Listed.at(int(deviceNum)).description.place());
}
