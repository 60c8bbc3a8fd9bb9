// The USB/IP protocol as the Linux kernel's vhci-hcd speaks it, and the standard USB requests a device
// answers on its control endpoint.
#pragma once

#include <QtGlobal>
#include <cerrno>

namespace UsbIp {

// Every message starts with a header of this size; all its fields are big-endian 32-bit words.
constexpr int HeaderSize = 48;
constexpr quint32 CmdSubmit = 0x00000001;
constexpr quint32 CmdUnlink = 0x00000002;
constexpr quint32 RetSubmit = 0x00000003;
constexpr quint32 RetUnlink = 0x00000004;

// Offsets of the header's words.
constexpr int CommandAt = 0x00;
constexpr int SeqnumAt = 0x04;
constexpr int DevidAt = 0x08;
constexpr int DirectionAt = 0x0C;
constexpr int EndpointAt = 0x10;
constexpr int TransferFlagsAt = 0x14; // CMD_SUBMIT
constexpr int UnlinkSeqnumAt = 0x14;  // CMD_UNLINK
constexpr int StatusAt = 0x14;        // RET_SUBMIT, RET_UNLINK
constexpr int LengthAt = 0x18;        // transfer_buffer_length, actual_length
constexpr int StartFrameAt = 0x1C;
constexpr int PacketCountAt = 0x20;
constexpr int IntervalAt = 0x24;
constexpr int SetupAt = 0x28;
constexpr int SetupSize = 8;

constexpr quint32 DirOut = 0;
constexpr quint32 DirIn = 1;
constexpr quint32 EndpointCount = 16;
constexpr quint32 NotIsochronous = 0xFFFFFFFF;

// A transfer longer than this is no request of a host to a serial bridge but a broken or hostile peer.
constexpr quint32 MaxTransferLength = 1u << 20;

// Statuses of RET_SUBMIT and RET_UNLINK: negative errno values as the kernel's URBs carry them.
constexpr qint32 StatusOk = 0;
constexpr qint32 StatusStall = -EPIPE;
constexpr qint32 StatusUnlinked = -ECONNRESET;
constexpr qint32 StatusOverflow = -EOVERFLOW;
constexpr qint32 StatusNoDevice = -ENODEV;
constexpr qint32 StatusIo = -EPROTO;
constexpr qint32 StatusTimeout = -ETIMEDOUT;

// The speed written to vhci's attach file: full speed, as the CP210x parts are.
constexpr int SpeedFull = 2;

} // namespace UsbIp

namespace UsbStandard {

// bmRequestType bits
constexpr quint8 DirectionIn = 0x80;
constexpr quint8 TypeMask = 0x60;
constexpr quint8 TypeStandard = 0x00;
constexpr quint8 RecipientMask = 0x1F;
constexpr quint8 RecipientDevice = 0x00;
constexpr quint8 RecipientInterface = 0x01;
constexpr quint8 RecipientEndpoint = 0x02;

// bRequest
constexpr quint8 GetStatus = 0x00;
constexpr quint8 ClearFeature = 0x01;
constexpr quint8 SetFeature = 0x03;
constexpr quint8 SetAddress = 0x05;
constexpr quint8 GetDescriptor = 0x06;
constexpr quint8 GetConfiguration = 0x08;
constexpr quint8 SetConfiguration = 0x09;
constexpr quint8 GetInterface = 0x0A;
constexpr quint8 SetInterface = 0x0B;

// Descriptor types
constexpr quint8 DeviceDescriptor = 0x01;
constexpr quint8 ConfigurationDescriptor = 0x02;
constexpr quint8 StringDescriptor = 0x03;
constexpr quint8 InterfaceDescriptor = 0x04;
constexpr quint8 EndpointDescriptor = 0x05;

constexpr int DeviceDescriptorSize = 18;
constexpr int ConfigurationDescriptorSize = 9;
constexpr int InterfaceDescriptorSize = 9;
constexpr int EndpointDescriptorSize = 7;
constexpr quint8 VendorSpecificClass = 0xFF;
constexpr quint8 BusPowered = 0x80; // bmAttributes: bit 7 is always set
constexpr quint8 BulkTransfer = 0x02;
constexpr quint16 EnglishUs = 0x0409;
constexpr quint8 Configuration = 1;
constexpr quint16 FeatureEndpointHalt = 0;
constexpr int StatusLength = 2;

} // namespace UsbStandard
