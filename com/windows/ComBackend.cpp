// Creating the `com` back end over SetupAPI and Win32's ports.
#include "com/ComBackend.h"

#include "com/ComBridge.h"
#include "com/windows/ComPort.h"
#include "com/windows/SetupApiPortSource.h"

namespace {

// Each malformed entry of ZELVAN_USB_IDS is logged and dropped; the rest still form the list.
QVector<UsbId> usbIdsFromEnvironment()
{
    QStringList errors;
    const QVector<UsbId> ids = bridgeUsbIds(qEnvironmentVariable("ZELVAN_USB_IDS"), &errors);
    for (const QString &error : errors)
        qCritical("ZELVAN_USB_IDS: %s; that ID is left out", qUtf8Printable(error));
    return ids;
}

SerialLineMapping linesFromEnvironment()
{
    // ZELVAN_COM_LINES wins whenever it is set, even to an empty value; otherwise the value is
    // read from ZELVAN_TTY_LINES.
    const char *variable =
        qEnvironmentVariableIsSet("ZELVAN_COM_LINES") ? "ZELVAN_COM_LINES" : "ZELVAN_TTY_LINES";
    QString error;
    const SerialLineMapping lines = SerialLineMapping::parse(qEnvironmentVariable(variable), &error);
    // The error is only logged; the mapping that parse returned is still passed on.
    if (!error.isEmpty())
        qCritical("%s: %s; the standard wiring is used", variable, qUtf8Printable(error));
    return lines;
}

} // namespace

std::unique_ptr<BridgeLibrary> createComBackend()
{
    QStringList problems;
    const QStringList names = comPortNames(qEnvironmentVariable("ZELVAN_COM_PORTS"), &problems);
    // Otherwise a mistyped port leaves only "no board is plugged in".
    for (const QString &problem : problems)
        qCritical("ZELVAN_COM_PORTS: %s", qUtf8Printable(problem));
    // ComPort::open is passed as the opener, so each open goes through CreateFile and ComPort's
    // port setup.
    return std::make_unique<ComBridge>(std::make_unique<SetupApiPortSource>(), ComPort::open,
                                       usbIdsFromEnvironment(), names, linesFromEnvironment());
}
