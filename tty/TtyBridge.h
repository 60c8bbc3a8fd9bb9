// The `tty` back end: the bridge library over serial ports of the kernel's drivers (a board's CP210x as
// /dev/ttyUSBn, or any USB-serial adapter), their boot lines on the bridge's gpiochip or on RTS/DTR.
#pragma once

#include "serial/UsbIdList.h"
#include "tty/BootLinesChoice.h"
#include "tty/TtyConnection.h"
#include "tty/TtyPortSelection.h"
#include "tty/TtyPortSource.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QVector>
#include <memory>

// Devices are the ports selectTtyPorts lists (the bridges' USB IDs, and the ports the patterns name), in
// its order; getNumDevices takes that list anew, product strings and open refer to the list of the last
// count. Product strings: the USB device's serial number and product (a port without a serial number
// has its path as one, a port without a product "Serial port"), "tty:" and the path as link name, the
// USB IDs (0000 without USB). A port is held by one handle at a time; one that another program holds,
// or that this user may not open, gives DeviceNotFound with an error line, once until the port opens or
// leaves the list. A port another program is seen to hold (a lock on it, a live UUCP lock file, a
// process that has it open) is refused before it is opened, so its RTS and DTR stay where they are.
// writeLatch goes to the port's boot lines; where they fail it says why in an error line. Safe to call
// from several threads; calls on one handle must come one at a time (the program's bridge layer sees to
// that).
class TtyBridge final : public BridgeLibrary
{
public:
    TtyBridge(std::unique_ptr<TtyPortSource> source, QVector<UsbId> ids, QStringList patterns,
              BootLinesChooser bootLines);
    ~TtyBridge() override;
    TtyBridge(const TtyBridge &) = delete;
    TtyBridge &operator=(const TtyBridge &) = delete;

    Bridge::Status getNumDevices(quint32 *numDevices) override;
    Bridge::Status getProductString(quint32 deviceNum, char *productString, quint32 options) override;
    Bridge::Status open(quint32 deviceNum, Bridge::Handle *handle) override;
    Bridge::OpenFailure lastOpenFailure() const override;
    QString lastOpenHolder() const override;
    QString lastLatchFailure() const override;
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

private:
    bool listed(quint32 deviceNum, ListedTtyPort *port);
    // Logs an open that failed, once per port and reason until the port opens or leaves the list.
    void reportOpenFailure(const QString &path, int error, const char *call, const QString &holder);
    std::shared_ptr<TtyConnection> connectionOf(Bridge::Handle handle, Bridge::Status *status);
    template <typename Call> Bridge::Status onConnection(Bridge::Handle handle, Call call);

    const std::unique_ptr<TtyPortSource> m_Source;
    const QVector<UsbId> m_Ids;
    const QStringList m_Patterns;
    const BootLinesChooser m_BootLines;
    QMutex m_Lock;
    QVector<ListedTtyPort> m_Listed;
    QHash<Bridge::Handle, std::shared_ptr<TtyConnection>> m_Opened;
    Bridge::Handle m_NextHandle = 1;
    QMultiHash<QString, QString> m_Reported; // path: the open failures reported
};
