// One bridge opened by the back end: its interface claimed, its UART enabled, its part known, and its
// reception running.
#pragma once

#include "cp210x/ClaimedInterface.h"
#include "cp210x/Cp210xParts.h"
#include "cp210x/Cp210xReception.h"
#include "cp210x/EnabledUart.h"
#include "cp210x/UsbDevice.h"
#include "usb/bridge/BridgeDefs.h"

#include <QString>
#include <atomic>
#include <memory>

// Calls come from one thread at a time (the bridge layer serialises them per handle); the reception's
// completions come from the bus's event thread. Once the device is found gone from the bus, isGone()
// tells so, and the back end answers every later call on the handle with DeviceIoFailed without calling
// in here. Destroying the connection stops the reception, disables the UART, releases the interface,
// reattaches the kernel driver and closes the device.
class Cp210xConnection
{
public:
    // A UsbResult code; on success *connection is the opened bridge. A device that is no usable CP210x
    // (no bulk pair on its interface) gives UsbResult::NotSupported with the reason in *refusal; one whose
    // tty another program holds gives UsbResult::Busy with the port and its holder in *refusal, and the
    // holder alone in *holder, before anything is opened or detached. The bus's event thread must be
    // running.
    static int open(UsbDevice &device, const QString &name, std::unique_ptr<Cp210xConnection> *connection,
                    QString *refusal, QString *holder);

    Cp210xConnection(const Cp210xConnection &) = delete;
    Cp210xConnection &operator=(const Cp210xConnection &) = delete;

    bool isGone();
    // "CP2102N (QFN28)", or "unknown CP210x part 0xNN".
    QString partName() const;

    // What the host buffer holds.
    Bridge::Status receiveQueue(quint32 *length);
    // Sleeps until the host buffer holds a byte or timeoutUs have passed.
    Bridge::Status awaitReceived(quint32 timeoutUs);
    // At most `wanted` bytes of the host buffer, possibly none.
    Bridge::Status read(quint8 *buffer, quint32 wanted, quint32 *received);
    Bridge::Status write(const quint8 *bytes, quint32 length, quint32 *written);
    Bridge::Status flush(bool transmit, bool receive);
    Bridge::Status setBaudRate(quint32 baudRate);
    Bridge::Status setLineControl(quint16 lineControl);
    // FunctionNotSupported, with an error line, on a part whose GPIO the latch request does not drive.
    // A part without GPIO for the lines refuses with FunctionNotSupported and says why in *reason.
    Bridge::Status writeLatch(quint8 mask, quint8 value, QString *reason);

    // A write may take the wire time of its bytes twice over, plus this.
    static constexpr unsigned int WriteTimeoutBaseMs = 200;

private:
    Cp210xConnection(std::unique_ptr<UsbDeviceHandle> handle, const QString &name);
    int findEndpoints(QString *refusal);
    void readPart();
    Bridge::Status statusOf(int usbResult, Bridge::Status onTimeout, Bridge::Status onRefusal,
                            const char *request);
    unsigned int writeTimeoutMs(quint32 length) const;

    const QString m_Name;
    // Declared in the order of opening, so they are undone in reverse.
    std::unique_ptr<UsbDeviceHandle> m_Handle;
    ClaimedInterface m_Interface;
    EnabledUart m_Uart;
    std::unique_ptr<Cp210xReception> m_Reception;

    quint8 m_BulkIn = 0;
    quint8 m_BulkOut = 0;
    int m_PacketSize = 0;
    quint8 m_PartNumber = 0;
    const Cp210xPart *m_Part = nullptr;
    quint32 m_BaudRate = Bridge::BoardBaudRate;
    // Set by the handle's calls, read by the back end's look-up of the handle from any thread.
    std::atomic<bool> m_Gone{false};
};
