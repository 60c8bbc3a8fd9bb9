// RESET and BOOT0 on a port's RTS and DTR, as ZELVAN_TTY_LINES maps them.
#pragma once

#include "tty/BootLines.h"
#include "tty/ModemLines.h"
#include "tty/TtyLineMapping.h"

class RtsDtrBootLines final : public BootLines
{
public:
    // The lines must outlive this object.
    RtsDtrBootLines(ModemLines &lines, const TtyLineMapping &mapping) : m_Lines(lines), m_Mapping(mapping) {}

    Bridge::Status write(quint8 mask, quint8 latch, QString *error) override;

private:
    Bridge::Status drive(const TtyLineMapping::Line &line, bool asserted, QString *error);

    ModemLines &m_Lines;
    const TtyLineMapping m_Mapping;
};
