// The loader's side of the shared-memory block: one locked accessor per field, and a watcher thread that
// turns a raised request and a written result into signals.
#pragma once

#include "ipc/InstanceLock.h"
#include "ipc/ProgrammerBlock.h"
#include "platform/TimerResolution.h"

#include <QMutex>
#include <QSharedMemory>
#include <QString>
#include <QThread>
#include <atomic>

// Exactly one instance serves the block: the one that holds the block's instance lock (InstanceLock),
// which is the one whose mark the block carries. It raises the requests, writes the fields and withdraws
// a pending request when it ends. Any other instance stands by: it reads the block but writes nothing into
// it and raises no request, and it keeps what it would write. Once it has set its own mark
// (setStatusDebugMonitor(true)) it tries for the lock every TakeOverPasses passes and, when the serving
// instance has ended, takes over: it marks the block and writes what it kept.
class KZ_SharedMemSocked : public QThread
{
    Q_OBJECT
public:
    // Joins the block under Key, or creates it when there is none, takes the instance lock unless another
    // running instance holds it, and starts the watcher.
    explicit KZ_SharedMemSocked(const QString &Key);
    // Stops the watcher; the serving instance withdraws a pending request and lets go of the lock. Detaches.
    ~KZ_SharedMemSocked() override;

    // Standing by, only remembered: the block carries the serving instance's mark.
    void setStatusDebugMonitor(bool Status);
    // Whether a running instance marks the block. The serving instance counts only its own mark: one it
    // found before it set its own was left by an instance that ended without clearing it.
    bool isStatusDebugMonitorSet();
    bool isStatusProgrammingRequestSet();
    void setStatusZelvanConnection(bool Status);
    // Standing by, nothing is written: such an instance answers no request.
    void setProgrammingResult(int Result);
    // Empty when there is no block or the field holds no NUL-terminated path.
    QString getPath2Hexfile();
    // Names longer than the field are cut at a character boundary.
    void setNameOfConnectedDevice(const QString &Name);

signals:
    void SIGNAL_ProgrammingRequestPendig();
    void SIGNAL_ProgrammingFinished(qint16 eResult);

protected:
    void run() override;

private:
    // The loop's 1 ms sleeps last 1 ms, also where the system's timer would round them up to 15.6 ms.
    FineTimerPeriod m_TimerPeriod;
    void joinOrCreate();
    void checkBlock();
    // Standing by: whether this instance serves the block now, after trying for it when due.
    bool serveWhenFree();
    // Makes the block this instance's after another one ended: its connection state, its board's name, no
    // request left over from the other instance.
    void takeOver(ProgrammerBlock &Block);
    // Runs access on the block under its lock; false (after an error line tagged Tag) when it cannot.
    template <typename Access> bool accessBlock(const char *Tag, Access access);

    QSharedMemory m_SharedMemory;
    ProgrammerBlock *m_pBlock;
    std::atomic<bool> m_LocalStatusDebugMonitor;
    quint8 m_LastRequest;
    qint32 m_LastResult;
    QString m_Key;
    std::atomic<bool> m_ThreadRun;
    // Serialises the GUI thread's accessors and the watcher on m_SharedMemory (see BlockLock), and guards
    // the three members below: the watcher sets m_Serving when it takes over, with what the others kept.
    QMutex m_ThreadMutex;
    bool m_Serving = false;
    bool m_LocalStatusZelvanConnection = false;
    QByteArray m_LocalNameOfConnectedDevice;
    // Used by the constructor, then by the watcher alone, then by the destructor once the watcher ended.
    InstanceLock m_InstanceLock;
    int m_TakeOverCountdown = 0;
};
