// Driving RESET and BOOT0 through TIOCMBIS and TIOCMBIC.
#include "tty/RtsDtrBootLines.h"

#include "tty/TtyErrors.h"

#include <cstring>
#include <sys/ioctl.h>

// Only masked bits are driven, RESET before BOOT0, and the first failure stops the write. If RESET
// fails, BOOT0 is left as it was.
Bridge::Status RtsDtrBootLines::write(quint8 mask, quint8 latch, QString *error)
{
    Bridge::Status status = Bridge::Success;
    // A latch bit of 0 asserts its line.
    if (mask & Bridge::LatchReset)
        status = drive(m_Mapping.reset, (latch & Bridge::LatchReset) == 0, error);
    if (status == Bridge::Success && (mask & Bridge::LatchBoot0))
        status = drive(m_Mapping.boot0, (latch & Bridge::LatchBoot0) == 0, error);
    return status;
}

Bridge::Status RtsDtrBootLines::drive(const TtyLineMapping::Line &line, bool asserted, QString *error)
{
    // The signal is on when exactly one of "asserted" and "inverted" holds. For example, latch
    // RESET bit 0 makes asserted true; with an inverted mapping the line is then released with
    // TIOCMBIC.
    const bool signalOn = asserted != line.inverted;
    const int result =
        signalOn ? m_Lines.assertModemLines(line.signal) : m_Lines.releaseModemLines(line.signal);
    if (result == 0)
        return Bridge::Success;
    *error = QStringLiteral("%1 %2: %3")
                 .arg(QLatin1String(signalOn ? "TIOCMBIS" : "TIOCMBIC"),
                      QLatin1String(line.signal == TIOCM_RTS ? "RTS" : "DTR"),
                      QString::fromLocal8Bit(std::strerror(result)));
    // The error number is turned into a Bridge status by ttyStatusOf, with FunctionNotSupported as
    // the fallback it is given.
    return ttyStatusOf(result, Bridge::FunctionNotSupported);
}
