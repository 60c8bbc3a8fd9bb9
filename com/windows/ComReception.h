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
//
// The driver's queue is emptied by the thread itself, between two reads, when clear() asks: a read still
// pending when the worker purges would otherwise bring the answer to the worker's next request (Wine
// keeps such a read pending until a byte comes), and could not be told from bytes older than the purge.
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
    // Drops what waits, here and in the driver's queue, and returns once the thread has done so: every
    // byte read after that arrived after the call. 0, or the GetLastError() of the purge (ERROR_TIMEOUT
    // when the thread does not answer within PurgeWaitMs).
    int clear();

    static constexpr int PurgeWaitMs = 1000;

private:
    void run();
    // Whether the read of a chunk worked; false when the thread is to end.
    bool readChunk(OVERLAPPED *pending, char *chunk, DWORD size);
    // Waits for a started overlapped call (or its failure to start) until it completes, or until the
    // stop event, a purge request or the arrival wait's end cancels it. False when the call failed;
    // *interrupted when it was cancelled for a stop or a purge (what it brought is older than either).
    bool complete(OVERLAPPED *pending, BOOL started, DWORD *count, bool *interrupted);
    // Purges the driver's queue and the host buffer for the requests made so far.
    void purge();
    bool stopping() const { return WaitForSingleObject(m_Stop, 0) == WAIT_OBJECT_0; }
    void reportLosses();

    const HANDLE m_Port;
    const QString m_Name;
    std::atomic<bool> &m_Gone;
    HANDLE m_Stop = nullptr;  // an event: stop() wakes the thread's wait with it
    HANDLE m_Purge = nullptr; // an event: clear() wakes the thread's wait with it
    std::thread m_Thread;
    QMutex m_Lock;
    QWaitCondition m_Arrived;
    QWaitCondition m_Purged;
    bool m_Ended = false;
    HostReceiveBuffer m_Buffer;
    // The purges clear() asked for and those the thread has done, and the last one's error.
    quint64 m_PurgesAsked = 0;
    quint64 m_PurgesDone = 0;
    int m_PurgeError = 0;
    quint64 m_Dropped = 0;
    quint64 m_DriverLosses = 0;
};
