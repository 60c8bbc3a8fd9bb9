// Read and write protection of the simulated STM32F10x, as its option bytes keep them.
#pragma once

#include "firmware/BootloaderProtocol.h"

#include <QByteArray>
#include <QtGlobal>

struct Stm32Protection
{
    static constexpr int UnitSize = BootloaderProtocol::WriteProtectionUnitSize;
    static constexpr int UnitCount = BootloaderProtocol::WriteProtectionUnits;
    static constexpr quint32 AllUnits = 0xFFFFFFFF;

    bool readProtected = false;
    quint32 writeProtectedUnits = 0; // bit n: the unit from FlashBase + n * UnitSize

    bool isWriteProtected() const { return writeProtectedUnits != 0; }
    bool any() const { return readProtected || isWriteProtected(); }
    // Whether a byte of the flash range lies in a write-protected unit.
    bool protects(quint32 address, int length) const;
    // The 16 option bytes as Read Memory returns them: RDP, USER, Data0, Data1, WRP0..WRP3, each with its
    // complement; unused bytes hold what a new part holds.
    QByteArray optionBytes() const;

    bool operator==(const Stm32Protection &other) const
    {
        return readProtected == other.readProtected && writeProtectedUnits == other.writeProtectedUnits;
    }
    bool operator!=(const Stm32Protection &other) const { return !(*this == other); }
};
