// Driving RESET and BOOT0 through the port's modem lines.
#include "serial/RtsDtrBootLines.h"

#include "serial/PortErrors.h"

bool RtsDtrBootLines::boot0Changes(bool asserted)
{
    int bits = 0;
    // Lines that cannot be read may be anywhere: treat BOOT0 as moving.
    if (m_Lines.modemLines(&bits) != 0)
        return true;
    const bool signalOn = (bits & m_Mapping.boot0.signal) != 0;
    return (signalOn != m_Mapping.boot0.inverted) != asserted;
}

Bridge::Status RtsDtrBootLines::write(quint8 mask, quint8 latch, QString *error)
{
    // A latch bit of 0 asserts its line.
    const bool resetAsserted = (latch & Bridge::LatchReset) == 0;
    const bool boot0Asserted = (latch & Bridge::LatchBoot0) == 0;
    const bool reset = mask & Bridge::LatchReset;
    const bool boot0 = mask & Bridge::LatchBoot0;
    // The STM32 reads BOOT0 when RESET is released, and the two signals move one ioctl at a time (the
    // kernel's open raises both, whatever they are wired to): with both in the mask, RESET is held
    // while BOOT0 moves and released only once BOOT0 is where it is wanted.
    Bridge::Status status = Bridge::Success;
    if (reset && (resetAsserted || (boot0 && boot0Changes(boot0Asserted))))
        status = drive(m_Mapping.reset, true, error);
    if (status == Bridge::Success && boot0)
        status = drive(m_Mapping.boot0, boot0Asserted, error);
    if (status == Bridge::Success && reset && !resetAsserted)
        status = drive(m_Mapping.reset, false, error);
    return status;
}

Bridge::Status RtsDtrBootLines::drive(const SerialLineMapping::Line &line, bool asserted, QString *error)
{
    const bool signalOn = asserted != line.inverted;
    const int result =
        signalOn ? m_Lines.assertModemLines(line.signal) : m_Lines.releaseModemLines(line.signal);
    if (result == 0)
        return Bridge::Success;
    *error = QStringLiteral("%1: %2").arg(modemLineCall(signalOn, line.signal), portErrorText(result));
    return portStatusOf(result, Bridge::FunctionNotSupported);
}
