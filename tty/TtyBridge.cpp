// The `tty` back end: handles, and the calls on them.
#include "tty/TtyBridge.h"

#include "app/log/Log.h"

#include <QMutexLocker>

// Under the lock, an unknown handle gives InvalidHandle, and a port that has gone gives
// DeviceIoFailed, so calls on an unplugged device fail without touching it. On success the caller
// gets its own shared reference.
std::shared_ptr<TtyConnection> TtyBridge::connectionOf(Bridge::Handle handle, Bridge::Status *status)
{
    QMutexLocker lock(&m_Lock);
    const auto opened = m_Opened.constFind(handle);
    if (opened == m_Opened.constEnd()) {
        *status = Bridge::InvalidHandle;
        return nullptr;
    }
    if ((*opened)->port->isGone()) {
        *status = Bridge::DeviceIoFailed;
        return nullptr;
    }
    *status = Bridge::Success;
    return *opened;
}

// The lock is held only inside connectionOf, so `call` runs unlocked and a slow transfer on one
// handle does not hold up lookups of the others.
template <typename Call> Bridge::Status TtyBridge::onConnection(Bridge::Handle handle, Call call)
{
    Bridge::Status status = Bridge::Success;
    // The shared pointer keeps the connection alive should another thread close the handle meanwhile.
    const std::shared_ptr<TtyConnection> connection = connectionOf(handle, &status);
    return connection ? call(*connection) : status;
}

// The entry is removed under the lock, but the connection is destroyed outside it. Another thread
// still inside a call keeps its copy, and the connection ends when the last reference goes.
Bridge::Status TtyBridge::close(Bridge::Handle handle)
{
    std::shared_ptr<TtyConnection> connection;
    {
        QMutexLocker lock(&m_Lock);
        const auto opened = m_Opened.find(handle);
        if (opened == m_Opened.end())
            return Bridge::InvalidHandle;
        connection = *opened;
        m_Opened.erase(opened);
    }
    // Releasing the lines and restoring the port's mode talk to the device; one that is gone does not
    // answer.
    connection.reset();
    return Bridge::Success;
}

Bridge::Status TtyBridge::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                               quint32 *bytesReturned, void *overlapped)
{
    // The count is zeroed before the handle is checked, so it reads 0 on every failure. An invalid
    // handle is reported before invalid arguments.
    if (bytesReturned)
        *bytesReturned = 0;
    return onConnection(handle, [&](TtyConnection &connection) {
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesReturned, bytesToRead, Bridge::MaxReadLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        return connection.port->read(static_cast<quint8 *>(buffer), bytesToRead, bytesReturned);
    });
}

Bridge::Status TtyBridge::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                quint32 *bytesWritten, void *overlapped)
{
    // Same order as read: the count is zeroed first, then the handle is checked, then the
    // arguments.
    if (bytesWritten)
        *bytesWritten = 0;
    return onConnection(handle, [&](TtyConnection &connection) {
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesWritten, bytesToWrite, Bridge::MaxWriteLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        return connection.port->write(static_cast<const quint8 *>(buffer), bytesToWrite, bytesWritten);
    });
}

Bridge::Status TtyBridge::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue, quint32 *queueStatus)
{
    // A serial port has no queue status worth passing on; the caller ignores it anyway.
    if (queueStatus)
        *queueStatus = 0;
    if (numBytesInQueue)
        *numBytesInQueue = 0;
    // Both out-values are zeroed first; a null pointer for either is refused, but only once the
    // handle is known valid.
    return onConnection(handle, [&](TtyConnection &connection) {
        if (!numBytesInQueue || !queueStatus)
            return Bridge::InvalidParameter;
        return connection.port->receiveQueue(numBytesInQueue);
    });
}

Bridge::Status TtyBridge::waitRxQueue(Bridge::Handle handle, quint32 timeoutUs)
{
    return onConnection(handle,
                        [&](TtyConnection &connection) { return connection.port->awaitInput(timeoutUs); });
}

Bridge::Status TtyBridge::flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive)
{
    // Any nonzero flag counts as true.
    return onConnection(handle, [&](TtyConnection &connection) {
        return connection.port->flush(flushTransmit != 0, flushReceive != 0);
    });
}

Bridge::Status TtyBridge::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    return onConnection(handle,
                        [&](TtyConnection &connection) { return connection.port->setBaudRate(baudRate); });
}

Bridge::Status TtyBridge::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    return onConnection(
        handle, [&](TtyConnection &connection) { return connection.port->setLineControl(lineControl); });
}

namespace {
// Per calling thread, as errno: the tools act on the reason, not on the error line.
thread_local QString lastLatchReason;
} // namespace

QString TtyBridge::lastLatchFailure() const
{
    // Returns the reason from this thread's most recent writeLatch, which is empty if that call
    // succeeded or failed before the lines were written (bad handle or bad arguments).
    return lastLatchReason;
}

Bridge::Status TtyBridge::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    // Cleared first so that a reason from an earlier call never outlives a later call on the same
    // thread.
    lastLatchReason.clear();
    return onConnection(handle, [&](TtyConnection &connection) {
        const Bridge::Status arguments = Bridge::latchArguments(mask, latch);
        if (arguments != Bridge::Success)
            return arguments;
        QString reason;
        // The reason is logged with the port's path and kept for lastLatchFailure only when the
        // write fails.
        const Bridge::Status status = connection.bootLines->write(mask, latch, &reason);
        if (status != Bridge::Success) {
            LogError("TtyBridge::writeLatch", "%s: %s", qUtf8Printable(connection.path),
                     qUtf8Printable(reason));
            lastLatchReason = reason;
        }
        return status;
    });
}
