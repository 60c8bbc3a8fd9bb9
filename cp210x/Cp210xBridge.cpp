// The `usb` back end: handles, and the calls on them.
#include "cp210x/Cp210xBridge.h"

#include <QMutexLocker>

// m_Events takes *m_Bus, which works only because m_Bus is declared before it and so is built
// first.
Cp210xBridge::Cp210xBridge(std::unique_ptr<UsbBus> bus, QVector<UsbId> ids)
    : m_Bus(std::move(bus)), m_Ids(std::move(ids)), m_Events(*m_Bus)
{
}

// Members go in reverse order of declaration: the connections in m_Opened first, then the event
// thread, then the bus.
Cp210xBridge::~Cp210xBridge() = default;

// Looks the handle up under the lock. An unknown handle gives InvalidHandle. A gone connection
// gives DeviceIoFailed but stays listed until close().
std::shared_ptr<Cp210xConnection> Cp210xBridge::connectionOf(Bridge::Handle handle, Bridge::Status *status)
{
    QMutexLocker lock(&m_Lock);
    const auto opened = m_Opened.constFind(handle);
    if (opened == m_Opened.constEnd()) {
        *status = Bridge::InvalidHandle;
        return nullptr;
    }
    if (opened->connection->isGone()) {
        *status = Bridge::DeviceIoFailed;
        return nullptr;
    }
    *status = Bridge::Success;
    return opened->connection;
}

// The call runs without m_Lock, so a slow transfer on one handle does not hold up the others.
template <typename Call> Bridge::Status Cp210xBridge::onConnection(Bridge::Handle handle, Call call)
{
    Bridge::Status status = Bridge::Success;
    // The shared pointer keeps the connection alive should another thread close the handle meanwhile.
    const std::shared_ptr<Cp210xConnection> connection = connectionOf(handle, &status);
    return connection ? call(*connection) : status;
}

// The entry is removed under the lock, but the connection is released outside it, so the device
// I/O of undoing the open does not block other callers. If another thread is still inside
// onConnection, its reference delays that until its call returns.
Bridge::Status Cp210xBridge::close(Bridge::Handle handle)
{
    std::shared_ptr<Cp210xConnection> connection;
    {
        QMutexLocker lock(&m_Lock);
        const auto opened = m_Opened.find(handle);
        if (opened == m_Opened.end())
            return Bridge::InvalidHandle;
        connection = opened->connection;
        m_Opened.erase(opened);
    }
    // Undoing the open talks to the device; a device that is gone simply does not answer.
    connection.reset();
    return Bridge::Success;
}

Bridge::Status Cp210xBridge::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                                  quint32 *bytesReturned, void *overlapped)
{
    // Zeroed before any check, so every failure, an invalid handle included, reports 0 bytes.
    if (bytesReturned)
        *bytesReturned = 0;
    return onConnection(handle, [&](Cp210xConnection &connection) {
        // Checked only after the handle, so a bad handle reports InvalidHandle whatever the
        // arguments are.
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesReturned, bytesToRead, Bridge::MaxReadLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        return connection.read(static_cast<quint8 *>(buffer), bytesToRead, bytesReturned);
    });
}

Bridge::Status Cp210xBridge::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                   quint32 *bytesWritten, void *overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    return onConnection(handle, [&](Cp210xConnection &connection) {
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesWritten, bytesToWrite, Bridge::MaxWriteLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        return connection.write(static_cast<const quint8 *>(buffer), bytesToWrite, bytesWritten);
    });
}

Bridge::Status Cp210xBridge::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                          quint32 *queueStatus)
{
    // The chip has no queue status worth passing on; the caller ignores it anyway.
    if (queueStatus)
        *queueStatus = 0;
    // Both outputs are zeroed up front. A null pointer for either is refused with
    // InvalidParameter, but only once the handle is known to be valid.
    if (numBytesInQueue)
        *numBytesInQueue = 0;
    return onConnection(handle, [&](Cp210xConnection &connection) {
        if (!numBytesInQueue || !queueStatus)
            return Bridge::InvalidParameter;
        return connection.receiveQueue(numBytesInQueue);
    });
}

Bridge::Status Cp210xBridge::waitRxQueue(Bridge::Handle handle, quint32 timeoutUs)
{
    return onConnection(handle,
                        [&](Cp210xConnection &connection) { return connection.awaitReceived(timeoutUs); });
}

Bridge::Status Cp210xBridge::flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive)
{
    return onConnection(handle, [&](Cp210xConnection &connection) {
        // Any nonzero byte counts as a request.
        return connection.flush(flushTransmit != 0, flushReceive != 0);
    });
}

Bridge::Status Cp210xBridge::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    return onConnection(handle,
                        [&](Cp210xConnection &connection) { return connection.setBaudRate(baudRate); });
}

Bridge::Status Cp210xBridge::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    return onConnection(handle,
                        [&](Cp210xConnection &connection) { return connection.setLineControl(lineControl); });
}

namespace {
// Per calling thread, as errno: the tools act on the reason, not on the warning line.
thread_local QString lastLatchReason;
} // namespace

QString Cp210xBridge::lastLatchFailure() const
{
    // The reason the calling thread's last writeLatch left.
    return lastLatchReason;
}

Bridge::Status Cp210xBridge::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    // Cleared first, so a reason from an earlier call never survives. An invalid or gone handle
    // leaves it empty.
    lastLatchReason.clear();
    return onConnection(handle, [&](Cp210xConnection &connection) {
        return connection.writeLatch(mask, latch, &lastLatchReason);
    });
}
