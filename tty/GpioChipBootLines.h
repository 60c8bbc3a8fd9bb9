// RESET and BOOT0 on the bridge's own GPIO pins 0 and 1, through its gpiochip: the Zelvan board's wiring.
#pragma once

#include "serial/BootLines.h"
#include "tty/GpioOutputs.h"

#include <memory>

class GpioChipBootLines final : public BootLines
{
public:
    // The pins' state after the bridge's power-up: both high, RESET released and BOOT0 low.
    static constexpr GpioOutputs::Values PowerUp{1, 1};

    // The outputs start at PowerUp.
    explicit GpioChipBootLines(std::unique_ptr<GpioOutputs> outputs) : m_Outputs(std::move(outputs)) {}

    Bridge::Status write(quint8 mask, quint8 latch, QString *error) override;

private:
    std::unique_ptr<GpioOutputs> m_Outputs;
    GpioOutputs::Values m_Values = PowerUp;
};
