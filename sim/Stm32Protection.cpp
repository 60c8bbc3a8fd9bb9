// Which flash a write protection covers, and the option bytes that tell it.
#include "sim/Stm32Protection.h"

using namespace BootloaderProtocol;

namespace {

// RDP value of a read-protected part as the bootloader's Readout Protect leaves it.
constexpr quint8 RdpProtected = 0x00;
constexpr quint8 ErasedOptionByte = 0xFF;

} // namespace

bool Stm32Protection::protects(quint32 address, int length) const
{
    if (length <= 0 || address < FlashBase)
        return false;
    const quint64 first = (address - FlashBase) / UnitSize;
    const quint64 last = (quint64(address - FlashBase) + quint64(length) - 1) / UnitSize;
    for (quint64 unit = first; unit <= last && unit < quint64(UnitCount); ++unit) {
        if (writeProtectedUnits & (1u << unit))
            return true;
    }
    return false;
}

QByteArray Stm32Protection::optionBytes() const
{
    const quint8 values[OptionBytesSize / 2] = {
        readProtected ? RdpProtected : RdpUnprotected,
        ErasedOptionByte, // USER: software watchdog, no reset on stop or standby
        ErasedOptionByte, // Data0
        ErasedOptionByte, // Data1
        // A cleared bit protects its unit.
        quint8(~writeProtectedUnits),
        quint8(~writeProtectedUnits >> 8),
        quint8(~writeProtectedUnits >> 16),
        quint8(~writeProtectedUnits >> 24),
    };
    QByteArray bytes;
    for (quint8 value : values) {
        bytes.append(char(value));
        bytes.append(char(complement(value)));
    }
    return bytes;
}
