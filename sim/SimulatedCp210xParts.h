// What the simulated CP210x is: its USB requests and, per part, its number, endpoints, receive buffer and
// GPIO, written from the parts' public descriptions. Kept apart from the back end's own constants on
// purpose, so that a wrong value on either side shows as a failing test.
#pragma once

#include <QString>
#include <QtGlobal>

namespace SimulatedCp210xRequests {

constexpr quint16 VendorId = 0x10C4;
constexpr quint16 ProductId = 0xEA60;
constexpr int Interface = 0;
constexpr int PacketSize = 64;

// bmRequestType
constexpr quint8 ToInterface = 0x41;
constexpr quint8 FromInterface = 0xC1;
constexpr quint8 ToDevice = 0x40;
constexpr quint8 FromDevice = 0xC0;

// bRequest
constexpr quint8 IfcEnable = 0x00;
constexpr quint8 SetLineCtl = 0x03;
constexpr quint8 GetCommStatus = 0x10;
constexpr quint8 Purge = 0x12;
constexpr quint8 SetFlow = 0x13;
constexpr quint8 GetFlow = 0x14;
constexpr quint8 SetBaudRate = 0x1E;
constexpr quint8 VendorSpecific = 0xFF;

// wValue of VENDOR_SPECIFIC
constexpr quint16 GetPartNumber = 0x370B;
constexpr quint16 WriteLatch = 0x37E1;
constexpr int LatchStateShift = 8; // wIndex: state << 8 | mask

constexpr quint16 UartEnable = 0x0001;
constexpr quint16 PurgeTransmit = 0x0005;
constexpr quint16 PurgeReceive = 0x000A;
constexpr int BaudRateLength = 4;
constexpr int FlowLength = 16;
constexpr int CommStatusLength = 19;
constexpr int CommStatusInQueueOffset = 8;

} // namespace SimulatedCp210xRequests

struct SimulatedCp210xPart
{
    const char *name; // as ZELVAN_VIRTUAL_SETUP names it
    quint8 partNumber;
    quint8 bulkIn;
    quint8 bulkOut;
    int receiveBuffer; // bytes the chip holds for the host
    bool gpioLatch;    // whether the latch request drives its GPIO
};

constexpr SimulatedCp210xPart SimulatedCp210xParts[] = {
    {"cp2102", 0x02, 0x81, 0x01, 576, false},
    {"cp2104", 0x04, 0x81, 0x01, 576, true},
    {"cp2102n", 0x20, 0x82, 0x02, 512, true},
};

// The part of a setup name, or null; an empty name is the default part, the CP2102N.
const SimulatedCp210xPart *simulatedCp210xPart(const QString &name);
