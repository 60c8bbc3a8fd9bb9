// The refresh gate of the tests: everything passes through, the device count waits for the gate.
#include "tests/support/RefreshGate.h"

#include <QMutexLocker>

Bridge::Status RefreshGate::getNumDevices(quint32 *numDevices)
{
    // Counted before the wait, so holdsRefresh() sees a caller standing at the shut gate; the
    // count is atomic because the worker's thread changes it while the test's thread reads it.
    ++m_Waiting;
    {
        // Locking and at once unlocking blocks here while the test holds the gate shut and passes
        // straight through when it is open; the lock is not kept, so callers never queue behind
        // one another.
        QMutexLocker gate(&m_Gate);
    }
    // The wait is over before the real count runs, so a refresh let through after open() counts
    // the bus as the test left it.
    --m_Waiting;
    return m_Bridge.getNumDevices(numDevices);
}

Bridge::Status RefreshGate::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    // The other calls go straight to the bridge behind, never waiting on the gate.
    return m_Bridge.getProductString(deviceNum, productString, options);
}

Bridge::Status RefreshGate::open(quint32 deviceNum, Bridge::Handle *handle)
{
    return m_Bridge.open(deviceNum, handle);
}

Bridge::Status RefreshGate::close(Bridge::Handle handle)
{
    return m_Bridge.close(handle);
}

Bridge::Status RefreshGate::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                                 quint32 *bytesReturned, void *overlapped)
{
    return m_Bridge.read(handle, buffer, bytesToRead, bytesReturned, overlapped);
}

Bridge::Status RefreshGate::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                  quint32 *bytesWritten, void *overlapped)
{
    return m_Bridge.write(handle, buffer, bytesToWrite, bytesWritten, overlapped);
}

Bridge::Status RefreshGate::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                         quint32 *queueStatus)
{
    return m_Bridge.checkRxQueue(handle, numBytesInQueue, queueStatus);
}

Bridge::Status RefreshGate::flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive)
{
    return m_Bridge.flushBuffers(handle, flushTransmit, flushReceive);
}

Bridge::Status RefreshGate::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    return m_Bridge.setBaudRate(handle, baudRate);
}

Bridge::Status RefreshGate::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    return m_Bridge.setLineControl(handle, lineControl);
}

Bridge::Status RefreshGate::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    return m_Bridge.writeLatch(handle, mask, latch);
}
