// Bytes, command codes, limits and waits of the STM32 USART system bootloader protocol, shared by the
// firmware update and by the simulated bootloader.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace BootloaderProtocol {

// Frame bytes.
constexpr quint8 Sync = 0x7F; // first byte after reset; the bootloader measures the baud rate on it
constexpr quint8 Ack = 0x79;
constexpr quint8 Nack = 0x1F;

// Command codes; on the wire every command is followed by its complement.
constexpr quint8 CmdGet = 0x00;
constexpr quint8 CmdGetVersion = 0x01;
constexpr quint8 CmdGetId = 0x02;
constexpr quint8 CmdReadMemory = 0x11;
constexpr quint8 CmdGo = 0x21;
constexpr quint8 CmdWriteMemory = 0x31;
constexpr quint8 CmdErase = 0x43;
// Protection commands: each is acknowledged twice (after its complement and once the option bytes are
// written), and then the chip resets.
constexpr quint8 CmdWriteUnprotect = 0x73;
constexpr quint8 CmdReadoutProtect = 0x82;
constexpr quint8 CmdReadoutUnprotect = 0x92;

constexpr quint8 complement(quint8 byte)
{
    return quint8(byte ^ 0xFF);
}

// A command on the wire: its code followed by its complement.
inline QByteArray commandFrame(quint8 code)
{
    return QByteArray(1, char(code)) + char(complement(code));
}

// An address on the wire: four bytes, most significant first, and their XOR.
inline QByteArray addressFrame(quint32 address)
{
    QByteArray frame;
    quint8 checksum = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.append(char(quint8(address >> shift)));
        checksum ^= quint8(address >> shift);
    }
    return frame + char(checksum);
}

// Erase argument that erases the whole flash: the code and its checksum (its complement).
constexpr quint8 GlobalEraseCode = 0xFF;
constexpr quint8 GlobalEraseChecksum = complement(GlobalEraseCode);

// The only product the loader writes: STM32F10x medium density (its flash is FlashSize below; an image
// longer than that is refused before the erase).
constexpr quint16 SupportedProductId = 0x0410;

// Get ID reply for a single product ID: ACK, N = 1, the two ID bytes, ACK.
constexpr int GetIdReplyLength = 5;

// Largest payload of one Write Memory or Read Memory frame, and the image's block length.
constexpr int BlockSize = 256;
// Write Memory programs whole words: the bootloader refuses a data frame whose length is not a multiple
// of four, so a short last block is filled up with erased bytes.
constexpr int WriteLengthMultiple = 4;
constexpr quint8 ErasedByte = 0xFF;
constexpr quint32 FlashBase = 0x08000000;
constexpr int FlashSize = 128 * 1024; // of the supported product

// The STM32F10x option bytes, which Read Memory reads while the flash is not read-protected: RDP, USER,
// Data0, Data1, WRP0 to WRP3, each byte followed by its complement.
constexpr quint32 OptionBytesAddress = 0x1FFFF800;
constexpr int OptionBytesSize = 16;
constexpr quint8 RdpUnprotected = 0xA5; // any other RDP value protects the flash from reading
constexpr int WrpOffset = 8;            // WRP0; WRP1 to WRP3 follow every second byte
// Each of the 32 WRP bits, cleared, protects one unit of four 1 KiB pages from writing and erasing.
constexpr int WriteProtectionUnitSize = 4 * 1024;
constexpr int WriteProtectionUnits = 32;

// Waits of the update, counted in passes of the device thread loop (at least 1 ms each).
constexpr quint16 SyncWaitPasses = 100;
constexpr quint16 CommandWaitPasses = 1000; // every command, the address frame and the erase
constexpr quint16 DataWaitPasses = 5000;    // one data block
// A byte on the bootloader's line at 115200 baud 8E1 (start bit, 8 data bits, parity, stop bit).
constexpr int ByteWireTimeUs = 11 * 1000000 / 115200;
// Attempts after the first for the sync byte and for Get ID.
constexpr qint16 Retries = 5;

} // namespace BootloaderProtocol
