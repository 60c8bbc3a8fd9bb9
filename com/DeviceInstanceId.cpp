// Taking device instance IDs apart.
#include "com/DeviceInstanceId.h"

#include <QRegularExpression>

namespace {

// Accepts 1 to 126 printable non-space ASCII characters; anything else, the empty string included,
// is not taken as a serial number.
bool serialNumberLike(const QString &text)
{
    static const QRegularExpression printable(QStringLiteral("^[\\x21-\\x7E]{1,126}$"));
    return printable.match(text).hasMatch();
}

UsbInstance usbBus(const QString &id)
{
    static const QRegularExpression pattern(
        QStringLiteral("^USB\\\\VID_([0-9A-F]{4})&PID_([0-9A-F]{4})(?:&MI_([0-9A-F]{2}))?\\\\([^\\\\]*)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(id);
    UsbInstance instance;
    if (!match.hasMatch())
        return instance;
    instance.usb = true;
    instance.vendorId = quint16(match.captured(1).toUInt(nullptr, 16));
    instance.productId = quint16(match.captured(2).toUInt(nullptr, 16));
    // Only an MI_ group sets interfaceNumber; it stays -1 for a whole device, which the
    // serial-number test below relies on.
    if (!match.captured(3).isEmpty())
        instance.interfaceNumber = match.captured(3).toInt(nullptr, 16);
    const QString tail = match.captured(4);
    // A function of a composite device carries its parent's instance, never the serial number.
    if (instance.interfaceNumber < 0 && !tail.contains(QLatin1Char('&')) && serialNumberLike(tail))
        instance.serialNumber = tail.toLatin1();
    return instance;
}

UsbInstance ftdiBus(const QString &id)
{
    // The third group is the serial number with the port letter attached, up to a plus or
    // backslash; the part after the last backslash is ignored.
    static const QRegularExpression pattern(
        QStringLiteral("^FTDIBUS\\\\VID_([0-9A-F]{4})\\+PID_([0-9A-F]{4})\\+([^\\\\+]*)\\\\[^\\\\]*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(id);
    UsbInstance instance;
    if (!match.hasMatch())
        return instance;
    instance.usb = true;
    instance.vendorId = quint16(match.captured(1).toUInt(nullptr, 16));
    instance.productId = quint16(match.captured(2).toUInt(nullptr, 16));
    // The driver adds the port's letter (A, B, ...) to the device's serial number.
    const QString serial = match.captured(3).chopped(match.captured(3).isEmpty() ? 0 : 1);
    if (serialNumberLike(serial))
        instance.serialNumber = serial.toLatin1();
    return instance;
}

} // namespace

UsbInstance parseDeviceInstanceId(const QString &instanceId)
{
    // The USB form is tried first and the FTDI form only when it does not match; if neither
    // matches, the default UsbInstance with usb false comes back.
    const UsbInstance usb = usbBus(instanceId);
    return usb.usb ? usb : ftdiBus(instanceId);
}
