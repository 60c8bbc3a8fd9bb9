// The fields of the bridge library's line control word, as the serial back ends take them apart.
#pragma once

namespace LineControlWord {

// Bits 0-3 stop bits, 4-7 parity, 8-15 data bits.
constexpr int StopBitsMask = 0x000F;
constexpr int ParityMask = 0x00F0;
constexpr int ParityShift = 4;
constexpr int DataBitsMask = 0xFF00;
constexpr int DataBitsShift = 8;

constexpr int StopBitsOne = 0;
constexpr int StopBitsOneAndAHalf = 1;
constexpr int StopBitsTwo = 2;

constexpr int ParityNone = 0;
constexpr int ParityOdd = 1;
constexpr int ParityEven = 2;
constexpr int ParityMark = 3;
constexpr int ParitySpace = 4;

} // namespace LineControlWord
