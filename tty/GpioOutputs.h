// The seam over a bridge's gpiochip: lines 0 and 1 requested as outputs (libgpiod in the program, a
// recording stand-in in tests).
#pragma once

#include <array>

class GpioOutputs
{
public:
    // The number of lines: 0 and 1, the latch's RESET and BOOT0 bits.
    static constexpr int Count = 2;
    using Values = std::array<int, Count>;

    virtual ~GpioOutputs() = default;

    // 0, or the errno of the call.
    virtual int set(const Values &values) = 0;
};
