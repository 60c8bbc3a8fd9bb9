// The `usb` back end: the bridge library over CP210x chips reached through a USB bus (libusb-1.0 in the
// program, a simulated chip in tests).
#pragma once

#include "cp210x/Cp210xConnection.h"
#include "cp210x/UsbBus.h"
#include "cp210x/UsbEventThread.h"
#include "serial/UsbIdList.h"
#include "usb/bridge/BridgeDiagnostics.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QVector>
#include <memory>

// Devices are the bus's devices with one of the given IDs, in the order of bus number and then port
// path, so numbers are positions and shift when a device with a lower one goes. getNumDevices takes that
// list anew; product strings and open refer to the list of the last count. Product strings come from the
// kernel's sysfs attributes, or from the device's string descriptors where sysfs has none; they are read
// once per device (same place and bus address) and kept. While a device is open, the back end's event
// thread keeps its reception going.
// A device that may not be opened (no permission) gives DeviceNotFound and one error line per plug-in
// that names it and the udev rule. A device whose tty (/dev/ttyUSBn of the kernel's driver) another
// program holds is left to it: its kernel driver stays bound, the open gives DeviceNotFound with
// lastOpenFailure Busy and one error line naming the port and the holder, once while that stays so. Safe to
// call from several threads; calls on one handle must come one at a time (the program's bridge layer sees to
// that).
class Cp210xBridge final : public BridgeLibrary, public BridgeDiagnostics
{
public:
    Cp210xBridge(std::unique_ptr<UsbBus> bus, QVector<UsbId> ids);
    ~Cp210xBridge() override;
    Cp210xBridge(const Cp210xBridge &) = delete;
    Cp210xBridge &operator=(const Cp210xBridge &) = delete;

    Bridge::Status getNumDevices(quint32 *numDevices) override;
    Bridge::Status getProductString(quint32 deviceNum, char *productString, quint32 options) override;
    Bridge::Status open(quint32 deviceNum, Bridge::Handle *handle) override;
    Bridge::Status close(Bridge::Handle handle) override;
    Bridge::Status read(Bridge::Handle handle, void *buffer, quint32 bytesToRead, quint32 *bytesReturned,
                        void *overlapped) override;
    Bridge::Status write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                         quint32 *bytesWritten, void *overlapped) override;
    Bridge::Status checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                quint32 *queueStatus) override;
    Bridge::Status flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive) override;
    Bridge::Status setBaudRate(Bridge::Handle handle, quint32 baudRate) override;
    Bridge::Status setLineControl(Bridge::Handle handle, quint16 lineControl) override;
    Bridge::Status writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch) override;
    Bridge::Status waitRxQueue(Bridge::Handle handle, quint32 timeoutUs) override;
    bool sleepsUntilArrival() const override { return true; }
    Bridge::OpenFailure lastOpenFailure() const override;
    QString lastOpenHolder() const override;
    QString lastLatchFailure() const override;

    Access openAccess(quint32 deviceNum) override;
    Refusal openRefusal(quint32 deviceNum) override;
    QString chipName(quint32 deviceNum) override;

private:
    struct Listed
    {
        std::shared_ptr<UsbDevice> device;
        UsbDeviceDescription description;
        bool stringsRead = false;
        QByteArray serialNumber;
        QByteArray product;
    };
    struct Opened
    {
        std::shared_ptr<Cp210xConnection> connection;
        QString place;
    };

    // Reads the strings of a listed device unless they are known; the lock is not held while the
    // device is asked.
    bool listedWithStrings(quint32 deviceNum, Listed *listed);
    // The connection of a handle, or null with the status the call reports.
    std::shared_ptr<Cp210xConnection> connectionOf(Bridge::Handle handle, Bridge::Status *status);
    template <typename Call> Bridge::Status onConnection(Bridge::Handle handle, Call call);

    // Declared first, so it outlives every device and connection taken from it.
    const std::unique_ptr<UsbBus> m_Bus;
    const QVector<UsbId> m_Ids;
    QMutex m_Lock;
    // Declared before the connections, so it still runs while they stop their reception.
    UsbEventThread m_Events;
    QVector<Listed> m_Listed;
    QHash<Bridge::Handle, Opened> m_Opened;
    Bridge::Handle m_NextHandle = 1;
    QSet<QString> m_PermissionReported;
    // By place on the bus: the chip of a device opened once, the refusal of its last open.
    QHash<QString, QString> m_ChipNames;
    QHash<QString, Refusal> m_Refusals;
    // By place: the last line that told of another program holding the device's tty.
    QHash<QString, QString> m_BusyReported;
};
