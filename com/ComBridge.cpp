// The `com` back end: handles, and the calls on them.
#include "com/ComBridge.h"

#include "app/log/Log.h"

#include <QMutexLocker>

// Looks the handle up under the lock: InvalidHandle if it is not open, DeviceIoFailed if its port
// has gone, otherwise a copy of the shared pointer, so the connection outlives a close that erases
// it from m_Opened.
std::shared_ptr<ComBridge::Connection> ComBridge::connectionOf(Bridge::Handle handle, Bridge::Status *status)
{
    QMutexLocker lock(&m_Lock);
    const auto opened = m_Opened.constFind(handle);
    if (opened == m_Opened.constEnd()) {
        *status = Bridge::InvalidHandle;
        return nullptr;
    }
    // A port that has gone keeps its handle in m_Opened until close, so calls on it give
    // DeviceIoFailed rather than InvalidHandle.
    if ((*opened)->port->isGone()) {
        *status = Bridge::DeviceIoFailed;
        return nullptr;
    }
    *status = Bridge::Success;
    return *opened;
}

// The lock is held only inside connectionOf, so a slow read or wait on one port does not hold up
// calls on other handles.
template <typename Call> Bridge::Status ComBridge::onConnection(Bridge::Handle handle, Call call)
{
    Bridge::Status status = Bridge::Success;
    // The shared pointer keeps the connection alive should another thread close the handle meanwhile.
    const std::shared_ptr<Connection> connection = connectionOf(handle, &status);
    return connection ? call(*connection) : status;
}

// A second close of the same handle finds nothing and gives InvalidHandle.
Bridge::Status ComBridge::close(Bridge::Handle handle)
{
    std::shared_ptr<Connection> connection;
    {
        QMutexLocker lock(&m_Lock);
        const auto opened = m_Opened.find(handle);
        if (opened == m_Opened.end())
            return Bridge::InvalidHandle;
        connection = *opened;
        // Taken out under the lock but let go after it, so the device talk on release does not
        // block other handles.
        m_Opened.erase(opened);
    }
    // Letting the port go talks to the device; one that is gone does not answer, which is no failure.
    connection.reset();
    return Bridge::Success;
}

Bridge::Status ComBridge::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                               quint32 *bytesReturned, void *overlapped)
{
    // Zeroed before the lookup, so the caller reads 0 even when the handle is bad or the port is
    // gone.
    if (bytesReturned)
        *bytesReturned = 0;
    return onConnection(handle, [&](Connection &connection) {
        // Arguments are checked only once the handle resolves, so a bad handle wins over bad
        // arguments.
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesReturned, bytesToRead, Bridge::MaxReadLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        return connection.port->read(static_cast<quint8 *>(buffer), bytesToRead, bytesReturned);
    });
}

Bridge::Status ComBridge::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                quint32 *bytesWritten, void *overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    return onConnection(handle, [&](Connection &connection) {
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesWritten, bytesToWrite, Bridge::MaxWriteLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        return connection.port->write(static_cast<const quint8 *>(buffer), bytesToWrite, bytesWritten);
    });
}

Bridge::Status ComBridge::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue, quint32 *queueStatus)
{
    // A COM port has no queue status worth passing on; the caller ignores it anyway.
    if (queueStatus)
        *queueStatus = 0;
    if (numBytesInQueue)
        *numBytesInQueue = 0;
    // Both out-pointers must be given, though only the byte count is filled.
    return onConnection(handle, [&](Connection &connection) {
        if (!numBytesInQueue || !queueStatus)
            return Bridge::InvalidParameter;
        return connection.port->receiveQueue(numBytesInQueue);
    });
}

Bridge::Status ComBridge::waitRxQueue(Bridge::Handle handle, quint32 timeoutUs)
{
    return onConnection(handle,
                        [&](Connection &connection) { return connection.port->awaitInput(timeoutUs); });
}

Bridge::Status ComBridge::flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive)
{
    return onConnection(handle, [&](Connection &connection) {
        // Any nonzero flag byte counts as a request to flush that direction.
        return connection.port->flush(flushTransmit != 0, flushReceive != 0);
    });
}

Bridge::Status ComBridge::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    return onConnection(handle, [&](Connection &connection) {
        // Whatever baudRateArgument rejects with, the caller sees InvalidBaudRate.
        if (Bridge::baudRateArgument(baudRate) != Bridge::Success)
            return Bridge::InvalidBaudRate;
        return connection.port->setBaudRate(baudRate);
    });
}

Bridge::Status ComBridge::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    return onConnection(handle,
                        [&](Connection &connection) { return connection.port->setLineControl(lineControl); });
}

namespace {
// Per calling thread, as GetLastError(): the tools act on the reason, not on the error line.
thread_local QString lastLatchReason;
} // namespace

QString ComBridge::lastLatchFailure() const
{
    return lastLatchReason;
}

Bridge::Status ComBridge::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    // Cleared first, so after a success, a bad handle or bad arguments lastLatchFailure returns an
    // empty reason.
    lastLatchReason.clear();
    return onConnection(handle, [&](Connection &connection) {
        const Bridge::Status arguments = Bridge::latchArguments(mask, latch);
        if (arguments != Bridge::Success)
            return arguments;
        QString reason;
        // Only a failure from the boot lines themselves yields a reason, e.g. a port without modem
        // lines.
        const Bridge::Status status = connection.bootLines->write(mask, latch, &reason);
        if (status != Bridge::Success) {
            // Logged with the port's name; the thread-local copy lets the calling thread act on
            // the reason without parsing the log line.
            LogError("ComBridge::writeLatch", "%s: %s", qUtf8Printable(connection.name),
                     qUtf8Printable(reason));
            lastLatchReason = reason;
        }
        return status;
    });
}
