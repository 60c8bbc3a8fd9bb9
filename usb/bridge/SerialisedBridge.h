// Wraps a bridge back end so that calls on one handle never overlap, whichever threads make them.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

#include <QHash>
#include <QMutex>
#include <QReadWriteLock>
#include <memory>

// Every call that takes a handle holds that handle's lock for its whole duration: a close from the GUI
// thread waits until the worker's read on the same handle has returned, and the read that comes after
// the close meets a closed handle (InvalidHandle) instead of a half-released one. Enumeration and calls
// on different handles run side by side; the back end keeps its own state safe for that.
//
// A wait for received bytes is the exception: where the back end sleeps until an arrival, the wait holds
// only the handle's life lock, shared, so a latch write or a write from another thread goes through at
// once, and a close, which takes the life lock alone, waits at most for the rest of that wait (the worker
// waits a couple of milliseconds at a time). The polling default takes the handle's lock per queue check,
// as any call.
class SerialisedBridge final : public BridgeLibrary
{
public:
    // The back end must outlive this object.
    explicit SerialisedBridge(BridgeLibrary &backend);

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
    Bridge::OpenFailure lastOpenFailure() const override { return m_Backend.lastOpenFailure(); }
    QString lastOpenHolder() const override { return m_Backend.lastOpenHolder(); }
    QString lastLatchFailure() const override { return m_Backend.lastLatchFailure(); }
    Bridge::Status waitRxQueue(Bridge::Handle handle, quint32 timeoutUs) override;
    bool sleepsUntilArrival() const override { return m_Backend.sleepsUntilArrival(); }

private:
    struct HandleLocks
    {
        QMutex call;
        QReadWriteLock life;
    };
    // The locks of a handle opened through this layer; handles it never handed out share one set.
    std::shared_ptr<HandleLocks> locksFor(Bridge::Handle handle);
    template <typename Call> Bridge::Status onHandle(Bridge::Handle handle, Call call);

    BridgeLibrary &m_Backend;
    // Read by every call of every worker, written only by open and close.
    QReadWriteLock m_TableLock;
    QHash<Bridge::Handle, std::shared_ptr<HandleLocks>> m_HandleLocks;
    const std::shared_ptr<HandleLocks> m_UnknownHandleLocks;
};
