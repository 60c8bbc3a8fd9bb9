// Latch bits onto gpiochip lines: bit n of the latch is line n, a 0 drives the pin low as on the chip's
// own latch.
#include "tty/GpioChipBootLines.h"

#include "serial/PortErrors.h"

#include <cstring>

Bridge::Status GpioChipBootLines::write(quint8 mask, quint8 latch, QString *error)
{
    GpioOutputs::Values values = m_Values;
    for (int line = 0; line < GpioOutputs::Count; ++line) {
        if (mask & (1u << line))
            values[size_t(line)] = (latch >> line) & 1;
    }
    const int result = m_Outputs->set(values);
    if (result != 0) {
        *error = QStringLiteral("gpiod_line_set_value_bulk: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(result)));
        return portStatusOf(result, Bridge::DeviceIoFailed);
    }
    m_Values = values;
    return Bridge::Success;
}
