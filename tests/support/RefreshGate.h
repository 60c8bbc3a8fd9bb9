// A bridge in front of another that can hold the device worker's list refresh at its device count, so
// a test can change the bus and act on the worker's list without a refresh falling in between.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <QMutex>
#include <atomic>

// Every call goes through to the bridge behind it; only getNumDevices waits while the gate is shut.
// Shut and open it from one thread (the test's); open it before the worker is destroyed.
class RefreshGate final : public BridgeLibrary
{
public:
    // The bridge must outlive the gate.
    explicit RefreshGate(BridgeLibrary &bridge) : m_Bridge(bridge) {}

    void shut() { m_Gate.lock(); }
    void open() { m_Gate.unlock(); }
    // A refresh stands at the shut gate: the worker's loop is held there.
    bool holdsRefresh() const { return m_Waiting.load() > 0; }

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

private:
    BridgeLibrary &m_Bridge;
    QMutex m_Gate;
    std::atomic<int> m_Waiting{0};
};
