// Reception of an opened port that never waits for the worker: a thread of its own drains the kernel's
// queue into a host-side buffer that the queue check and the read answer from.
#pragma once

#include "usb/bridge/HostReceiveBuffer.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>
#include <atomic>
#include <thread>

// The kernel's line discipline holds only 4 KiB; once it is full the driver stops reading the device
// and the bridge's own FIFO overruns, losing bytes without a word. The thread keeps the kernel's queue
// empty, so a worker held up for seconds loses nothing while the host buffer has room. What does not
// fit is dropped and counted, and so is what the kernel's driver counts as lost (TIOCGICOUNT: overrun,
// buf_overrun); each is told in one error line with the count when the worker next looks.
//
// The thread reads; everything else comes from the one thread that calls on the port. Destroying the
// reception stops the thread and waits for it.
class TtyReception
{
public:
    static constexpr int HostBufferSize = HostReceiveBuffer::Capacity;

    // `gone` is set when the thread finds the port gone (hung up, unplugged) or unreadable.
    TtyReception(int fd, const QString &path, std::atomic<bool> &gone);
    ~TtyReception();
    TtyReception(const TtyReception &) = delete;
    TtyReception &operator=(const TtyReception &) = delete;

    // Starts the thread: 0, or the errno of the failed setup with its name in *call.
    int start(const char **call);
    // Stops the thread; the port is left to the caller (its close path). Safe to call twice.
    void stop();

    quint32 available();
    // Sleeps until bytes wait, the thread has ended (the port is gone) or timeoutUs have passed.
    void awaitData(quint32 timeoutUs);
    quint32 take(quint8 *buffer, quint32 wanted);
    // Drops what waits, here and in the kernel's queue. 0, or the errno of the flush.
    int clear();

private:
    void run();
    // With m_Lock held.
    void append(const char *bytes, int count);
    void reportLosses();

    const int m_Fd;
    const QString m_Path;
    std::atomic<bool> &m_Gone;
    int m_Wake = -1; // an eventfd: stop() wakes the thread's poll with it
    std::thread m_Thread;
    QMutex m_Lock;
    QWaitCondition m_Arrived;
    bool m_Ended = false;
    HostReceiveBuffer m_Buffer;
    quint64 m_Dropped = 0;
    // The kernel's counters when they were last looked at; false where the driver keeps none (a pty).
    bool m_Counters = false;
    int m_Overruns = 0;
    int m_BufferOverruns = 0;
};
