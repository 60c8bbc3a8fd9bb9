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
constexpr quint8 GetLineCtl = 0x04;
constexpr quint8 SetBreak = 0x05;
constexpr quint8 SetMhs = 0x07;
constexpr quint8 GetMdmSts = 0x08;
constexpr quint8 GetCommStatus = 0x10;
constexpr quint8 Purge = 0x12;
constexpr quint8 SetFlow = 0x13;
constexpr quint8 GetFlow = 0x14;
constexpr quint8 EmbedEvents = 0x15;
constexpr quint8 SetChars = 0x19;
constexpr quint8 GetBaudRate = 0x1D;
constexpr quint8 SetBaudRate = 0x1E;
constexpr quint8 VendorSpecific = 0xFF;

// wValue of VENDOR_SPECIFIC
constexpr quint16 GetPartNumber = 0x370B;
constexpr quint16 GetPortConfig = 0x370C;
constexpr quint16 WriteLatch = 0x37E1;
constexpr quint16 ReadLatch = 0x00C2;
// The CP2102N's configuration block and firmware version; older parts answer 0x000E with their firmware
// version, which only the CP2105 and CP2108 are asked for.
constexpr quint16 ReadConfigBlock = 0x000E;
constexpr quint16 GetFirmwareVersion2n = 0x0010;
constexpr int LatchStateShift = 8; // wIndex: state << 8 | mask

// A genuine CP2102 answers the part number asked with two bytes in full; a host that gets one byte takes
// it for a copy without event insertion.
constexpr int PartNumberReplyLength = 2;
constexpr int LatchReadLength = 1;
constexpr int FirmwareVersionLength = 3;

// SET_MHS (wValue) and GET_MDMSTS (one byte): a line's state and, for SET_MHS, whether it is written.
constexpr quint16 ModemDtr = 0x0001;
constexpr quint16 ModemRts = 0x0002;
constexpr quint16 ModemWriteDtr = 0x0100;
constexpr quint16 ModemWriteRts = 0x0200;
constexpr int ModemStatusLength = 1;

constexpr quint16 BreakOn = 0x0001;
constexpr int LineCtlLength = 2;
constexpr int SpecialCharsLength = 6;

constexpr quint16 UartEnable = 0x0001;
constexpr quint16 PurgeTransmit = 0x0005;
constexpr quint16 PurgeReceive = 0x000A;
constexpr int BaudRateLength = 4;
constexpr int FlowLength = 16;
constexpr int CommStatusLength = 19;
constexpr int CommStatusInQueueOffset = 8;

} // namespace SimulatedCp210xRequests

// The factory configuration a part answers: the CP2102N's configuration block (vendor read 0x000E), the
// CP2104's port configuration (GET_PORTCONFIG). Only the fields a host reads are filled; a part from the
// factory has every GPIO pin in GPIO mode (no LED or RS-485 function), open-drain, latched high.
namespace SimulatedCp210xConfig {

constexpr int BlockSize = 0x02A6;
constexpr int BlockVersionAt = 2;
constexpr quint8 BlockVersion = 0x01;
constexpr int BlockPushPullAt = 581;
constexpr int BlockResetLatchAt = 587;
constexpr int BlockAlternateFunctionsAt = 600;
constexpr quint8 FactoryPushPull = 0x00;
constexpr quint8 FactoryResetLatch = 0xFF;
constexpr quint8 FactoryAlternateFunctions = 0x00;

// CP2104: GPIO mode (le16), reset latch (le16, GPIO in bits 8 to 11), suspend latch, device configuration.
constexpr int PortConfigSize = 13;
constexpr int PortGpioModeAt = 0;
constexpr int PortResetStateAt = 4;
constexpr int PortSuspendStateAt = 10;
constexpr int PortDeviceConfigAt = 12;
constexpr quint16 FactoryPortGpioMode = 0x0000;
constexpr quint16 FactoryPortLatch = 0xFFFF;
constexpr quint8 FactoryPortDeviceConfig = 0x00;

} // namespace SimulatedCp210xConfig

struct SimulatedCp210xPart
{
    enum class Configuration
    {
        None,
        PortConfig, // GET_PORTCONFIG (CP2104)
        ConfigBlock // the 0x000E block and the firmware version (CP2102N)
    };

    const char *name; // as ZELVAN_VIRTUAL_SETUP names it
    quint8 partNumber;
    quint8 bulkIn;
    quint8 bulkOut;
    int receiveBuffer; // bytes the chip holds for the host
    bool gpioLatch;    // whether the latch request drives its GPIO
    int gpioPins;      // GPIO pins of the package (the latch read answers them all)
    Configuration configuration;
    quint16 usbRelease;        // bcdUSB
    quint16 deviceRelease;     // bcdDevice
    quint8 maxPowerUnits;      // bMaxPower, in 2 mA
    quint8 firmwareVersion[3]; // major, minor, build (CP2102N)
};

constexpr SimulatedCp210xPart SimulatedCp210xParts[] = {
    {"cp2102",
     0x02,
     0x81,
     0x01,
     576,
     false,
     0,
     SimulatedCp210xPart::Configuration::None,
     0x0110,
     0x0100,
     0x32,
     {0, 0, 0}},
    {"cp2104",
     0x04,
     0x81,
     0x01,
     576,
     true,
     4,
     SimulatedCp210xPart::Configuration::PortConfig,
     0x0200,
     0x0100,
     0x32,
     {0, 0, 0}},
    // The QFN28 package: seven GPIO pins.
    {"cp2102n",
     0x20,
     0x82,
     0x02,
     512,
     true,
     7,
     SimulatedCp210xPart::Configuration::ConfigBlock,
     0x0200,
     0x0100,
     0x32,
     {1, 0, 8}},
};

// The part of a setup name, or null; an empty name is the default part, the CP2102N.
const SimulatedCp210xPart *simulatedCp210xPart(const QString &name);
