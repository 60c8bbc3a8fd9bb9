// The `com` back end: the bridge library over COM ports (a board's CP210x through the vendor's serial
// driver, or any USB serial adapter), their boot lines on RTS/DTR.
#pragma once

#include "com/ComChannel.h"
#include "com/ComPortOpener.h"
#include "com/ComPortSelection.h"
#include "com/ComPortSource.h"
#include "serial/BootLines.h"
#include "serial/SerialLineMapping.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QHash>
#include <QMultiHash>
#include <QMutex>
#include <QStringList>
#include <QVector>
#include <memory>

// Devices are the ports selectComPorts lists (the bridges' USB IDs, and the ports `names` names), in its
// order; getNumDevices takes that list anew, product strings and open refer to the list of the last
// count. Product strings: the serial number from the device instance ID (the COM name for a port
// without one), the device's description ("Serial port" without one), "com:" and the COM name as link
// name, the USB IDs (0000 without USB). A port is held by one handle at a time; one that another program
// holds gives DeviceNotFound with an error line, once until the port opens or leaves the list (Windows
// does not tell who holds a port, so lastOpenHolder stays empty).
// writeLatch drives RTS and DTR as the mapping says; a port without modem lines says why in an error
// line. Safe to call from several threads; calls on one handle must come one at a time (the program's
// bridge layer sees to that).
class ComBridge final : public BridgeLibrary
{
public:
    ComBridge(std::unique_ptr<ComPortSource> source, ComPortOpener opener, QVector<UsbId> ids,
              QStringList names, SerialLineMapping mapping);
    ~ComBridge() override;
    ComBridge(const ComBridge &) = delete;
    ComBridge &operator=(const ComBridge &) = delete;

    Bridge::Status getNumDevices(quint32 *numDevices) override;
    Bridge::Status getProductString(quint32 deviceNum, char *productString, quint32 options) override;
    Bridge::Status open(quint32 deviceNum, Bridge::Handle *handle) override;
    Bridge::OpenFailure lastOpenFailure() const override;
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
    struct Connection
    {
        QString name;
        // Declared in the order of opening, so the lines are let go before the port.
        std::unique_ptr<ComChannel> port;
        std::unique_ptr<BootLines> bootLines;
    };

    bool listed(quint32 deviceNum, ListedComPort *port);
    std::unique_ptr<BootLines> bootLinesOf(ComChannel &port) const;
    // Logs an open that failed, once per port and reason until the port opens or leaves the list.
    void reportOpenFailure(const QString &name, const QString &message);
    std::shared_ptr<Connection> connectionOf(Bridge::Handle handle, Bridge::Status *status);
    template <typename Call> Bridge::Status onConnection(Bridge::Handle handle, Call call);

    const std::unique_ptr<ComPortSource> m_Source;
    const ComPortOpener m_Opener;
    const QVector<UsbId> m_Ids;
    const QStringList m_Names;
    const SerialLineMapping m_Mapping;
    QMutex m_Lock;
    QVector<ListedComPort> m_Listed;
    QHash<Bridge::Handle, std::shared_ptr<Connection>> m_Opened;
    Bridge::Handle m_NextHandle = 1;
    QMultiHash<QString, QString> m_Reported; // name: the open failures reported
};
