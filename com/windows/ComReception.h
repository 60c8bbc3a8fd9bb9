// Reception of an opened COM port that never waits for the worker: a thread of its own waits for the
// driver's arrivals (WaitCommEvent) and reads them into the host-side buffer that the queue check and
// the read answer from.
#pragma once

#include "usb/bridge/HostReceiveBuffer.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>
#include <atomic>
#include <thread>
#include <windows.h>

// The driver's own queue is small (4 KiB for many USB serial drivers); once it is full the bridge's FIFO
// overruns. The thread keeps it empty, so a worker held up for seconds loses nothing while the host buffer
// has room. What does not fit is dropped and counted, and so is what the driver reports lost
// (ClearCommError: CE_OVERRUN, CE_RXOVER); each is told in one error line with the count when the worker
// next looks. A read that fails as a gone device's does, or a port whose errors cannot be read any more,
// sets `gone`.
class ComReception
{
public:
    static constexpr int HostBufferSize = HostReceiveBuffer::Capacity;

    ComReception(HANDLE port, const QString &name, std::atomic<bool> &gone);
    ~ComReception();
    ComReception(const ComReception &) = delete;
    ComReception &operator=(const ComReception &) = delete;

    // Starts the thread: 0, or the GetLastError() of the failed setup. The port's read time-outs must make
    // a read return at once (ReadIntervalTimeout MAXDWORD, the others 0).
    int start();
    // Stops the thread and waits for it. Safe to call twice.
    void stop();

    quint32 available();
    // Sleeps until bytes wait, the thread has ended (the port is gone) or timeoutUs have passed.
    void awaitData(quint32 timeoutUs);
    quint32 take(quint8 *buffer, quint32 wanted);
    // Drops what waits, here and in the driver's queue. 0, or the GetLastError() of the purge.
    int clear();

private:
    void run();
    // Whether the read of a chunk worked; false when the thread is to end.
    bool readChunk(OVERLAPPED *pending, char *chunk, DWORD size);
    // Waits for a started overlapped call (or its failure to start) until it completes, the stop event
    // or the arrival wait's end, which cancels it. False when the call failed; *stopped on stop().
    bool complete(OVERLAPPED *pending, BOOL started, DWORD *count, bool *stopped);
    void reportLosses();

    const HANDLE m_Port;
    const QString m_Name;
    std::atomic<bool> &m_Gone;
    HANDLE m_Stop = nullptr; // an event: stop() wakes the thread's wait with it
    std::thread m_Thread;
    QMutex m_Lock;
    QWaitCondition m_Arrived;
    bool m_Ended = false;
    HostReceiveBuffer m_Buffer;
    // Counted up by clear(), so bytes the thread read before a purge are not kept after it.
    quint64 m_Generation = 0;
    quint64 m_Dropped = 0;
    quint64 m_DriverLosses = 0;
};
