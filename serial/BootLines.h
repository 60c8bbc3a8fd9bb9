// The STM32's RESET and BOOT0 lines of one opened port, driven as the bridge's latch bits.
#pragma once

#include "usb/bridge/BridgeDefs.h"

#include <QString>

// Latch bits as the bridge library has them: Bridge::LatchReset and Bridge::LatchBoot0, a bit of 0
// asserting its line. Only the bits in mask change; the other two latch pins are wired to nothing on a
// board and are left alone.
class BootLines
{
public:
    virtual ~BootLines() = default;

    // Success, or the status of the failed call with the reason in *error.
    virtual Bridge::Status write(quint8 mask, quint8 latch, QString *error) = 0;
};
