// Per-handle serialisation of the bridge library's calls.
#include "usb/bridge/SerialisedBridge.h"

#include <QMutexLocker>
#include <QReadLocker>
#include <QWriteLocker>

// Handles that never came from this layer's open (never opened, or closed already) all share
// m_UnknownHandleLocks, so calls on them still reach the back end, which gives its own answer, one
// at a time against each other.
SerialisedBridge::SerialisedBridge(BridgeLibrary &backend)
    : m_Backend(backend), m_UnknownHandleLocks(std::make_shared<HandleLocks>())
{
}

// The lookup holds the table lock only in shared mode, so lookups from several threads run side by
// side. A handle missing from the table gets the shared set for unknown handles instead of null,
// so callers need no null check.
std::shared_ptr<SerialisedBridge::HandleLocks> SerialisedBridge::locksFor(Bridge::Handle handle)
{
    QReadLocker table(&m_TableLock);
    return m_HandleLocks.value(handle, m_UnknownHandleLocks);
}

template <typename Call> Bridge::Status SerialisedBridge::onHandle(Bridge::Handle handle, Call call)
{
    // The shared pointer keeps the locks alive while a close removes them from the table.
    const std::shared_ptr<HandleLocks> locks = locksFor(handle);
    // The mutex is held for the whole back-end call, so a second call on the same handle from
    // another thread waits until the first returns.
    QMutexLocker locker(&locks->call);
    return call();
}

Bridge::Status SerialisedBridge::getNumDevices(quint32 *numDevices)
{
    return m_Backend.getNumDevices(numDevices);
}

Bridge::Status SerialisedBridge::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    return m_Backend.getProductString(deviceNum, productString, options);
}

Bridge::Status SerialisedBridge::open(quint32 deviceNum, Bridge::Handle *handle)
{
    // Open takes no handle lock because there is no handle yet. Its lock set is added only after
    // the back end succeeds, and a null out-pointer leaves the table untouched.
    const Bridge::Status status = m_Backend.open(deviceNum, handle);
    if (status == Bridge::Success && handle) {
        QWriteLocker table(&m_TableLock);
        m_HandleLocks.insert(*handle, std::make_shared<HandleLocks>());
    }
    return status;
}

Bridge::Status SerialisedBridge::close(Bridge::Handle handle)
{
    const std::shared_ptr<HandleLocks> locks = locksFor(handle);
    // The call lock comes first and then the life lock. Other calls take only the call lock and a
    // sleeping wait takes only the life lock, so neither can hold one lock while waiting for the
    // other.
    QMutexLocker locker(&locks->call);
    // No wait on the handle runs across its close.
    QWriteLocker life(&locks->life);
    const Bridge::Status status = m_Backend.close(handle);
    // Only a successful close drops the lock set. After an InvalidHandle, for example, the set
    // stays in the table. Closing an unknown handle removes nothing.
    if (status == Bridge::Success) {
        QWriteLocker table(&m_TableLock);
        m_HandleLocks.remove(handle);
    }
    return status;
}

Bridge::Status SerialisedBridge::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                                      quint32 *bytesReturned, void *overlapped)
{
    return onHandle(handle,
                    [&] { return m_Backend.read(handle, buffer, bytesToRead, bytesReturned, overlapped); });
}

Bridge::Status SerialisedBridge::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                       quint32 *bytesWritten, void *overlapped)
{
    return onHandle(handle,
                    [&] { return m_Backend.write(handle, buffer, bytesToWrite, bytesWritten, overlapped); });
}

Bridge::Status SerialisedBridge::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                              quint32 *queueStatus)
{
    return onHandle(handle, [&] { return m_Backend.checkRxQueue(handle, numBytesInQueue, queueStatus); });
}

Bridge::Status SerialisedBridge::flushBuffers(Bridge::Handle handle, quint8 flushTransmit,
                                              quint8 flushReceive)
{
    return onHandle(handle, [&] { return m_Backend.flushBuffers(handle, flushTransmit, flushReceive); });
}

Bridge::Status SerialisedBridge::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    return onHandle(handle, [&] { return m_Backend.setBaudRate(handle, baudRate); });
}

Bridge::Status SerialisedBridge::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    return onHandle(handle, [&] { return m_Backend.setLineControl(handle, lineControl); });
}

Bridge::Status SerialisedBridge::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    return onHandle(handle, [&] { return m_Backend.writeLatch(handle, mask, latch); });
}

Bridge::Status SerialisedBridge::waitRxQueue(Bridge::Handle handle, quint32 timeoutUs)
{
    // The polling default goes through this object's own checkRxQueue, so each check takes the
    // call lock and other calls on the handle fit in between checks.
    if (!m_Backend.sleepsUntilArrival())
        return pollRxQueue(*this, handle, timeoutUs);
    const std::shared_ptr<HandleLocks> locks = locksFor(handle);
    // This is a shared hold of the life lock: other calls proceed during the wait, and only close,
    // which needs the lock alone, waits for it to end.
    QReadLocker life(&locks->life);
    return m_Backend.waitRxQueue(handle, timeoutUs);
}
