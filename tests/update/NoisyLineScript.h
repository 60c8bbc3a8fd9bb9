// What goes wrong on the line during one firmware update, drawn from a seed: the fuzz test's script.
#pragma once

#include "sim/Stm32BootloaderFaults.h"
#include "sim/VirtualBridge.h"

#include <QByteArray>
#include <QString>

// The virtual bootloader's answers are garbled, delayed, followed by surplus bytes, refused or withheld
// (its fault script), a write call of the bridge reports failure, and the board may be unplugged. The
// bytes the loader sends reach the chip unchanged: the protocol's checksums are what guards them, and
// the script is about how the loader copes with what it hears.
struct NoisyLineScript
{
    quint32 seed = 0;
    QByteArray image;
    Stm32BootloaderFaults faults;
    int failedWrite = 0; // the bridge's write call (counting from 1) that reports failure; 0: none
    VirtualBridge::FaultEffect failedWriteEffect = VirtualBridge::FaultEffect::Skipped;
    int unplugAfterChipBytes = -1; // unplug once the chip has taken this many bytes; -1: never

    static NoisyLineScript fromSeed(quint32 seed);
    QString describe() const;
};
