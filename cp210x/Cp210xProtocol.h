// The CP210x's USB interface as the back end and the simulated chip speak it: IDs, endpoints, control
// requests and their arguments, written from the chip's public interface description.
#pragma once

#include <QtGlobal>

namespace Cp210x {

// The two stock IDs of the single-interface parts (CP2102/CP2109 and CP2102N variants).
constexpr quint16 SiliconLabsVendorId = 0x10C4;
constexpr quint16 StockProductId = 0xEA60;
constexpr quint16 StockProductIdAlternate = 0xEA61;

// The UART interface; its bulk endpoints and their packet size come from its descriptor (a CP2102 has
// 0x81/0x01, a CP2102N 0x82/0x02).
constexpr int InterfaceNumber = 0;
constexpr quint8 EndpointDirectionIn = 0x80;
constexpr quint8 EndpointTransferTypeMask = 0x03;
constexpr quint8 EndpointTransferTypeBulk = 0x02;

// bmRequestType: vendor requests to or from the interface, and to the whole device.
constexpr quint8 RequestTypeToInterface = 0x41;
constexpr quint8 RequestTypeFromInterface = 0xC1;
constexpr quint8 RequestTypeToDevice = 0x40;
constexpr quint8 RequestTypeFromDevice = 0xC0;

// bRequest codes used here.
constexpr quint8 IfcEnable = 0x00;   // wValue UartEnable / UartDisable
constexpr quint8 SetLineCtl = 0x03;  // wValue: the line control word as it stands
constexpr quint8 SetFlow = 0x13;     // data: FlowLength bytes
constexpr quint8 GetFlow = 0x14;     // reply: FlowLength bytes
constexpr quint8 Purge = 0x12;       // wValue: PurgeTransmit | PurgeReceive
constexpr quint8 SetBaudRate = 0x1E; // data: the rate, 4 bytes little-endian
constexpr quint8 VendorSpecific = 0xFF;

constexpr quint16 UartEnable = 0x0001;
constexpr quint16 UartDisable = 0x0000;

// PURGE sets two bits per queue (the second pair for older parts); both queues is 0x000F.
constexpr quint16 PurgeTransmit = 0x0005;
constexpr quint16 PurgeReceive = 0x000A;

// GET_FLOW / SET_FLOW: ulControlHandshake, ulFlowReplace, ulXonLimit, ulXoffLimit, little-endian. A
// previous program may have left a flow control on that would hold our writes back for ever.
constexpr int FlowLength = 16;
constexpr int FlowReplaceOffset = 4;
constexpr quint32 CtsHandshake = 0x00000008;   // in ulControlHandshake
constexpr quint32 AutoXonXoff = 0x00000003;    // in ulFlowReplace: auto transmit and receive
constexpr quint32 RtsControlMask = 0x000000C0; // in ulFlowReplace
constexpr quint32 RtsFlowControl = 0x00000080; // RTS control 2: RTS as receive flow control
constexpr quint32 RtsActive = 0x00000040;      // RTS control 1: RTS held active

// SET_BAUDRATE data length.
constexpr int BaudRateLength = 4;

// VENDOR_SPECIFIC wValue for reading the part number (1 byte, from the device).
constexpr quint16 GetPartNumber = 0x370B;
constexpr int PartNumberLength = 1;

// VENDOR_SPECIFIC wValue for writing the GPIO latch. It carries wIndex = value << 8 | mask and only the
// pins set in mask change.
constexpr quint16 WriteLatch = 0x37E1;
constexpr int LatchShift = 8;

} // namespace Cp210x
