// How the STM32 gets into its system bootloader for a conversation, and how it leaves it.
#pragma once

enum class BootEntry
{
    // The bridge drives RESET and BOOT0: in by a restart with BOOT0 high, out by one with BOOT0 low.
    Lines,
    // The user set BOOT0 and pressed reset (a board whose bridge cannot drive the lines): no line is
    // touched; at the end the bootloader's Go starts the firmware at the flash's start.
    ByHandThenGo,
    // As ByHandThenGo, but the board stays in its bootloader: the user sets BOOT0 back and presses reset.
    ByHand,
};

inline bool bootLinesDriven(BootEntry entry)
{
    return entry == BootEntry::Lines;
}
