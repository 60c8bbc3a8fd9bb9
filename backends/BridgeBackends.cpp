// The back ends and the choice among them.
#include "backends/BridgeBackends.h"

#include "backends/EnvironmentBoards.h"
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

QVector<UsbId> usbIdsFromEnvironment()
{
    QStringList errors;
    const QVector<UsbId> ids = bridgeUsbIds(qEnvironmentVariable(UsbIdsVariable), &errors);
    for (const QString &error : errors)
        qCritical("%s: %s; that ID is left out", UsbIdsVariable, qUtf8Printable(error));
    return ids;
}

std::unique_ptr<BridgeLibrary> createUsb()
{
    return std::make_unique<Cp210xBridge>(std::make_unique<LibusbBus>(), usbIdsFromEnvironment());
}

std::unique_ptr<BridgeLibrary> createVirtual()
{
    auto bridge = std::make_unique<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*bridge);
    return bridge;
}

std::unique_ptr<BridgeLibrary> createUsbSim()
{
    auto boards = std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*boards);
    return std::make_unique<Cp210xBridge>(std::make_unique<SimulatedUsbBus>(boards), usbIdsFromEnvironment());
}

std::unique_ptr<BridgeLibrary> createTty()
{
    QString error;
    const TtyLineMapping lines = TtyLineMapping::parse(qEnvironmentVariable("ZELVAN_TTY_LINES"), &error);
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

const QVector<BridgeBackend> &bridgeBackends()
{
    static const QVector<BridgeBackend> table{
        {"usb", createUsb, "Zelvan boards on this computer's USB ports (CP210x bridges, through libusb-1.0)"},
        {"virtual", createVirtual, "simulated boards named by ZELVAN_VIRTUAL_BOARDS"},
        {"usb-sim", createUsbSim,
         "the usb back end over simulated CP210x chips, with the boards of ZELVAN_VIRTUAL_BOARDS"},
        {"tty", createTty,
         "boards on serial ports of the kernel's drivers: the bridges' /dev/ttyUSB* and the ports "
         "ZELVAN_TTY_PORTS names"},
    };
    return table;
}

QString resolvedBridgeBackendName(const QString &name)
{
    return name.isEmpty() ? QLatin1String(bridgeBackends().constFirst().name) : name;
}

std::unique_ptr<BridgeLibrary> createBridgeBackend(const QString &name, QString *error)
{
    const QString chosen = resolvedBridgeBackendName(name);
    QStringList known;
    for (const BridgeBackend &backend : bridgeBackends()) {
        if (chosen == QLatin1String(backend.name))
            return backend.create();
        known.append(
            QStringLiteral("\"%1\" (%2)").arg(QLatin1String(backend.name), QLatin1String(backend.help)));
    }
    *error =
        QStringLiteral("ZELVAN_BRIDGE=\"%1\" names no bridge back end; known: %2; no boards will be listed")
            .arg(name, known.join(QStringLiteral(", ")));
    return nullptr;
}
