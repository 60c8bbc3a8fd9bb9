// The gpiochip, RTS/DTR, or nothing, per port.
#include "tty/BootLinesChoice.h"

#include "serial/NoBootLines.h"
#include "serial/RtsDtrBootLines.h"
#include "tty/GpioChipBootLines.h"
#include "tty/GpiodOutputs.h"
#include "tty/TtyPort.h"
#include "usb/bridge/ReadmePath.h"

#include <cerrno>
#include <cstring>

namespace {

QString systemError(const char *call, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(error)));
}

// Requests the chip's lines at GpioChipBootLines::PowerUp. If that fails, the port still opens,
// but it gets NoBootLines carrying the reason, and permission and busy errors get a hint about
// what to do.
std::unique_ptr<BootLines> gpioChipLines(const QString &chip)
{
    std::unique_ptr<GpioOutputs> outputs;
    const char *call = "";
    const int result = GpiodOutputs::open(chip, GpioChipBootLines::PowerUp, &outputs, &call);
    if (result == 0)
        return std::make_unique<GpioChipBootLines>(std::move(outputs));
    QString reason = QStringLiteral("the bridge's GPIO pins (%1) cannot be used (%2)")
                         .arg(chip, systemError(call, result));
    if (result == EACCES || result == EPERM)
        reason += QStringLiteral("; install the udev rule 60-zelvan-loader.rules (see " ZELVAN_README_PATH
                                 ") and plug the "
                                 "board in again");
    else if (result == EBUSY)
        reason += QStringLiteral("; another program holds the pins");
    return std::make_unique<NoBootLines>(reason);
}

} // namespace

BootLinesChooser systemBootLines(const SerialLineMapping &mapping)
{
    // The mapping is captured by value, so the chooser does not depend on the caller's copy. A
    // bridge whose record names a gpiochip always takes that path, even when its lines cannot be
    // requested; any other port is probed with TIOCMGET.
    return [mapping](const ListedTtyPort &listed, TtyPort &port) -> std::unique_ptr<BootLines> {
        if (listed.bridge && !listed.record.gpioChip.isEmpty())
            return gpioChipLines(listed.record.gpioChip);
        // The line bits are read only to learn whether the port has modem lines at all; their
        // value is not used.
        int lines = 0;
        const int result = port.modemLines(&lines);
        if (result == 0)
            return std::make_unique<RtsDtrBootLines>(port, mapping);
        return std::make_unique<NoBootLines>(
            QStringLiteral("no boot lines: the port has neither a bridge's GPIO pins nor RTS/DTR (%1)")
                .arg(systemError("TIOCMGET", result)));
    };
}
