// The watcher thread of the shared-memory block: one check of the request flag and the result per pass.
#include "ipc/KZ_SharedMemSocked.h"

#include "app/log/Log.h"
#include "ipc/BlockLock.h"
#include "ipc/BlockText.h"

namespace {
constexpr char RunTag[] = "KZ_SharedMemSocked::run";
constexpr unsigned long PassSleepMs = 1;
// The finish signal reports only that a result arrived; its argument is always this value.
constexpr qint16 FinishedSignalValue = -1;
// How often an instance that stands by looks whether the serving one has ended (a pass is about 1 ms).
constexpr int TakeOverPasses = 100;
} // namespace

void KZ_SharedMemSocked::run()
{
    LogStatus(RunTag, "Thread Start");
    while (m_ThreadRun) {
        if (m_pBlock)
            checkBlock();
        msleep(PassSleepMs);
    }
    LogStatus(RunTag, "Thread END");
}

void KZ_SharedMemSocked::checkBlock()
{
    if (!m_Serving && !serveWhenFree())
        return;
    bool requestRaised = false;
    bool resultArrived = false;
    {
        BlockLock lock(m_SharedMemory, &m_ThreadMutex);
        if (!lock.isLocked())
            return;
        const quint8 request = m_pBlock->StatusProgrammingRequest;
        if (request != m_LastRequest) {
            m_LastRequest = request;
            if (request == RequestPending) {
                requestRaised = true;
                // Told at once: the write now goes to its end, also if the request is withdrawn before the
                // window has started it.
                m_pBlock->RequestTaken = RequestTakenUp;
            } else if (m_LocalStatusDebugMonitor) {
                // The requesting program has withdrawn its request: back to idle for the next one.
                m_LastResult = ResultNone;
                m_pBlock->ProgrammingResult = ResultNone;
                m_pBlock->RequestTaken = RequestNotTaken;
                LogStatus(RunTag, "Set to Idel-Mode");
            }
        }
        const qint32 result = m_pBlock->ProgrammingResult;
        if (result != ResultNone && result != m_LastResult) {
            m_LastResult = result;
            resultArrived = true;
            LogStatus(RunTag, "Send SIGNAL Prog Finished");
        }
    }
    // Emitted after the lock is released, so that a receiver that calls an accessor cannot deadlock.
    if (requestRaised)
        emit SIGNAL_ProgrammingRequestPendig();
    if (resultArrived)
        emit SIGNAL_ProgrammingFinished(FinishedSignalValue);
}

bool KZ_SharedMemSocked::serveWhenFree()
{
    // Only an instance that has set its own mark, and not yet cleared it again at its end, takes over.
    if (!m_LocalStatusDebugMonitor || --m_TakeOverCountdown > 0)
        return false;
    m_TakeOverCountdown = TakeOverPasses;
    if (!m_InstanceLock.tryLock())
        return false;
    // Written even if the block's lock failed: the instance lock makes this the only writer of the mark.
    BlockLock lock(m_SharedMemory, &m_ThreadMutex);
    m_pBlock->StatusDebugMonitor = 1;
    takeOver(*m_pBlock);
    m_Serving = true;
    LogStatus(RunTag, "Take over Sharedmemory");
    return true;
}

void KZ_SharedMemSocked::takeOver(ProgrammerBlock &Block)
{
    Block.StatusZelvanConnection = m_LocalStatusZelvanConnection ? 1 : 0;
    BlockText::store(Block.NameOfConnectedDevice, NameOfConnectedDeviceSize, m_LocalNameOfConnectedDevice);
    if (Block.StatusProgrammingRequest != RequestNone && Block.ProgrammingResult == ResultNone) {
        // Raised for the instance that ended, perhaps for another board: withdrawn, so that its requester
        // learns at once that it was not served.
        Block.StatusProgrammingRequest = RequestNone;
        Block.RequestTaken = RequestNotTaken;
        LogError("KZ_SharedMemSocked::takeOver", "Kill Pending");
    } else if (Block.StatusProgrammingRequest == RequestNone) {
        // An answer whose withdrawal the ended instance did not see any more.
        Block.ProgrammingResult = ResultNone;
        Block.RequestTaken = RequestNotTaken;
    }
    m_LastRequest = Block.StatusProgrammingRequest;
    m_LastResult = Block.ProgrammingResult;
}
