// One bridge opened by the back end: its interface claimed, its UART enabled, and the bytes it has
// received but not yet handed out.
#pragma once

#include "cp210x/ClaimedInterface.h"
#include "cp210x/Cp210xProtocol.h"
#include "cp210x/EnabledUart.h"
#include "cp210x/UsbDevice.h"
#include "usb/bridge/BridgeDefs.h"

#include <QByteArray>
#include <array>
#include <memory>

// Calls come from one thread at a time (the bridge layer serialises them per handle). Once a call has
// found the device gone from the bus, isGone() tells so, and the back end answers every later call on
// the handle with DeviceIoFailed without calling in here.
// Destroying the connection disables the UART, releases the interface, reattaches the kernel driver and
// closes the device.
class Cp210xConnection
{
public:
    // A UsbResult code; on success *connection is the opened bridge.
    static int open(UsbDevice &device, std::unique_ptr<Cp210xConnection> *connection);

    Cp210xConnection(const Cp210xConnection &) = delete;
    Cp210xConnection &operator=(const Cp210xConnection &) = delete;

    bool isGone() const { return m_Gone; }

    // The chip's receive buffer plus what this connection holds.
    Bridge::Status receiveQueue(quint32 *length);
    // At most `wanted` bytes; excess of a packet stays held for the next read.
    Bridge::Status read(quint8 *buffer, quint32 wanted, quint32 *received);
    Bridge::Status write(const quint8 *bytes, quint32 length, quint32 *written);
    Bridge::Status flush(bool transmit, bool receive);
    Bridge::Status setBaudRate(quint32 baudRate);
    Bridge::Status setLineControl(quint16 lineControl);
    Bridge::Status writeLatch(quint8 mask, quint8 value);

    // Bulk reads ask for at most this much at once; a multiple of the packet size.
    static constexpr int ReadChunk = 16 * Cp210x::PacketSize;
    // A read waits this long at most for the chip's packets.
    static constexpr unsigned int ReadTimeoutMs = 5;
    // A write may take the wire time of its bytes twice over, plus this.
    static constexpr unsigned int WriteTimeoutBaseMs = 200;

private:
    explicit Cp210xConnection(std::unique_ptr<UsbDeviceHandle> handle);
    Bridge::Status statusOf(int usbResult, Bridge::Status onTimeout, Bridge::Status onRefusal);
    quint32 handOut(quint8 *buffer, quint32 wanted);
    unsigned int writeTimeoutMs(quint32 length) const;

    // Declared in the order of opening, so they are undone in reverse.
    std::unique_ptr<UsbDeviceHandle> m_Handle;
    ClaimedInterface m_Interface;
    EnabledUart m_Uart;

    QByteArray m_Held;
    std::array<unsigned char, ReadChunk> m_Packets{};
    quint32 m_BaudRate = Bridge::BoardBaudRate;
    bool m_Gone = false;
};
