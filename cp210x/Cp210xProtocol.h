// The CP210x's USB interface as the back end and the simulated chip speak it: IDs, endpoints, control
// requests and their arguments, written from the chip's public interface description.
#pragma once

#include <QtGlobal>

namespace Cp210x {

// The two stock IDs of the single-interface parts (CP2102/CP2109 and CP2102N variants).
constexpr quint16 SiliconLabsVendorId = 0x10C4;
constexpr quint16 StockProductId = 0xEA60;
constexpr quint16 StockProductIdAlternate = 0xEA61;

// The UART interface and its bulk endpoints; data moves in packets of this size.
constexpr int InterfaceNumber = 0;
constexpr quint8 BulkInEndpoint = 0x81;
constexpr quint8 BulkOutEndpoint = 0x01;
constexpr int PacketSize = 64;

// bmRequestType: vendor requests to or from the interface, and to the whole device.
constexpr quint8 RequestTypeToInterface = 0x41;
constexpr quint8 RequestTypeFromInterface = 0xC1;
constexpr quint8 RequestTypeToDevice = 0x40;

// bRequest codes used here.
constexpr quint8 IfcEnable = 0x00;     // wValue UartEnable / UartDisable
constexpr quint8 SetLineCtl = 0x03;    // wValue: the line control word as it stands
constexpr quint8 GetCommStatus = 0x10; // reply: CommStatusLength bytes
constexpr quint8 Purge = 0x12;         // wValue: PurgeTransmit | PurgeReceive
constexpr quint8 SetBaudRate = 0x1E;   // data: the rate, 4 bytes little-endian
constexpr quint8 VendorSpecific = 0xFF;

constexpr quint16 UartEnable = 0x0001;
constexpr quint16 UartDisable = 0x0000;

// PURGE sets two bits per queue (the second pair for older parts); both queues is 0x000F.
constexpr quint16 PurgeTransmit = 0x0005;
constexpr quint16 PurgeReceive = 0x000A;

// GET_COMM_STATUS reply: errors (4 bytes), hold reasons (4), bytes in the receive queue (4), bytes in
// the transmit queue (4), EOF received, wait for immediate, reserved (1 each); little-endian.
constexpr int CommStatusLength = 19;
constexpr int CommStatusInQueueOffset = 8;

// SET_BAUDRATE data length.
constexpr int BaudRateLength = 4;

// VENDOR_SPECIFIC wValue for writing the GPIO latch. It carries wIndex = value << 8 | mask and only the
// pins set in mask change.
constexpr quint16 WriteLatch = 0x37E1;
constexpr int LatchShift = 8;

} // namespace Cp210x
