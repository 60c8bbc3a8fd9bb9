// RESET and BOOT0 on a port's RTS and DTR, as ZELVAN_TTY_LINES maps them.
#pragma once

#include "serial/BootLines.h"
#include "serial/ModemLines.h"
#include "serial/SerialLineMapping.h"

class RtsDtrBootLines final : public BootLines
{
public:
    // The lines must outlive this object.
    RtsDtrBootLines(ModemLines &lines, const SerialLineMapping &mapping) : m_Lines(lines), m_Mapping(mapping)
    {
    }

    // With both lines in the mask, RESET is asserted before BOOT0 moves and released after it, so each
    // release of RESET finds BOOT0 at the level asked for; a write of BOOT0 alone moves BOOT0 alone.
    Bridge::Status write(quint8 mask, quint8 latch, QString *error) override;

private:
    // Whether BOOT0 is (or may be) at another level than `asserted` now.
    bool boot0Changes(bool asserted);
    Bridge::Status drive(const SerialLineMapping::Line &line, bool asserted, QString *error);

    ModemLines &m_Lines;
    const SerialLineMapping m_Mapping;
};
