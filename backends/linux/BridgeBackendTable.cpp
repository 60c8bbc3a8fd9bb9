// The back ends on Linux: the bridge over libusb, the kernel's serial ports, and the simulated boards.
#include "backends/BridgeBackends.h"
#include "backends/EnvironmentBoards.h"
#include "backends/VirtualBackends.h"
#include "cp210x/Cp210xBridge.h"
#include "cp210x/LibusbBus.h"
#include "sim/SimulatedUsbBus.h"
#include "sim/VirtualBridge.h"
#include "tty/TtyBridge.h"
#include "tty/TtyPortSelection.h"
#include "tty/UdevPortSource.h"

#include <QStringList>

namespace {

constexpr char UsbIdsVariable[] = "ZELVAN_USB_IDS";

// Each rejected entry of ZELVAN_USB_IDS is reported and left out; the accepted IDs are what the
// bridges look for.
QVector<UsbId> usbIdsFromEnvironment()
{
    QStringList errors;
    const QVector<UsbId> ids = bridgeUsbIds(qEnvironmentVariable(UsbIdsVariable), &errors);
    for (const QString &error : errors)
        qCritical("%s: %s; that ID is left out", UsbIdsVariable, qUtf8Printable(error));
    return ids;
}

// Each factory reads the environment only when it is called, so the table itself stays fixed.
std::unique_ptr<BridgeLibrary> createUsb()
{
    return std::make_unique<Cp210xBridge>(std::make_unique<LibusbBus>(), usbIdsFromEnvironment());
}

// The environment's boards, plugged as for the virtual back end, are reached through the same
// Cp210x code as real chips, by way of a simulated USB bus that is handed the boards as a shared
// pointer.
std::unique_ptr<BridgeLibrary> createUsbSim()
{
    auto boards = std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*boards);
    return std::make_unique<Cp210xBridge>(std::make_unique<SimulatedUsbBus>(boards), usbIdsFromEnvironment());
}

// A line mapping that does not parse leaves the standard wiring, per the error line; port pattern
// problems are reported up front, but the patterns are still used.
std::unique_ptr<BridgeLibrary> createTty()
{
    QString error;
    const SerialLineMapping lines =
        SerialLineMapping::parse(qEnvironmentVariable("ZELVAN_TTY_LINES"), &error);
    if (!error.isEmpty())
        qCritical("ZELVAN_TTY_LINES: %s; the standard wiring is used", qUtf8Printable(error));
    const QStringList patterns = ttyPortPatterns(qEnvironmentVariable("ZELVAN_TTY_PORTS"));
    // Otherwise a mistyped port leaves only "no board is plugged in".
    for (const QString &problem : ttyPatternProblems(patterns))
        qCritical("ZELVAN_TTY_PORTS: %s", qUtf8Printable(problem));
    return std::make_unique<TtyBridge>(std::make_unique<UdevPortSource>(), usbIdsFromEnvironment(), patterns,
                                       systemBootLines(lines));
}

} // namespace

// The first entry has no unavailable function, so the default here is always "usb" and no
// passed-over line is ever printed.
const QVector<BridgeBackend> &bridgeBackends()
{
    static const QVector<BridgeBackend> table{
        {"usb", createUsb, "Zelvan boards on this computer's USB ports (CP210x bridges, through libusb-1.0)"},
        {"virtual", createVirtualBackend, VirtualBackendHelp},
        {"usb-sim", createUsbSim,
         "the usb back end over simulated CP210x chips, with the boards of ZELVAN_VIRTUAL_BOARDS"},
        {"tty", createTty,
         "boards on serial ports of the kernel's drivers: the bridges' /dev/ttyUSB* and the ports "
         "ZELVAN_TTY_PORTS names"},
    };
    return table;
}
