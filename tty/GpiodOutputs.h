// Lines 0 and 1 of a gpiochip through libgpiod, held as outputs from the open to the destruction.
#pragma once

#include "tty/GpioOutputs.h"

#include <QString>
#include <memory>

struct gpiod_chip;
struct gpiod_line_bulk;

class GpiodOutputs final : public GpioOutputs
{
public:
    ~GpiodOutputs() override;
    GpiodOutputs(const GpiodOutputs &) = delete;
    GpiodOutputs &operator=(const GpiodOutputs &) = delete;

    // Opens the chip and requests the lines, starting at `initial`: 0, or the errno of the failed call
    // with its name in *call.
    static int open(const QString &chipPath, const Values &initial, std::unique_ptr<GpioOutputs> *outputs,
                    const char **call);

    int set(const Values &values) override;

private:
    GpiodOutputs() = default;

    gpiod_chip *m_Chip = nullptr;
    std::unique_ptr<gpiod_line_bulk> m_Lines;
    bool m_Requested = false;
};
