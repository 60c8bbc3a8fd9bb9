// Attaching to the shared-memory block, detaching from it, and the locked field accessors.
#include "ipc/KZ_SharedMemSocked.h"

#include "app/log/Log.h"
#include "ipc/BlockLock.h"
#include "ipc/BlockText.h"

#include <cstring>

namespace {
constexpr char ConstructorTag[] = "KZ_SharedMemSocked::KZ_SharedMemSocked";
constexpr char DestructorTag[] = "KZ_SharedMemSocked::~KZ_SharedMemSocked";
constexpr int BlockSize = static_cast<int>(sizeof(ProgrammerBlock));
// How long a new instance waits for the instance lock, so that a requesting program that only looks
// whether a loader runs does not make it stand by.
constexpr int InstanceLockWaitMs = 200;
} // namespace

KZ_SharedMemSocked::KZ_SharedMemSocked(const QString &Key)
    : QThread(nullptr), m_SharedMemory(), m_pBlock(nullptr), m_LocalStatusDebugMonitor(false),
      m_LastRequest(0), m_LastResult(0), m_Key(Key), m_ThreadRun(true), m_InstanceLock(Key)
{
    m_SharedMemory.setKey(m_Key);
    joinOrCreate();
    if (m_pBlock) {
        m_Serving = m_InstanceLock.tryLock(InstanceLockWaitMs);
        if (m_Serving) {
            BlockLock lock(m_SharedMemory);
            // What an instance killed outright left in the block does not describe this one.
            if (m_pBlock->StatusDebugMonitor != 0) {
                LogStatus(ConstructorTag, "Mark of an ended instance found");
                takeOver(*m_pBlock);
            }
        } else if (m_InstanceLock.error() == QLockFile::LockFailedError) {
            LogStatus(ConstructorTag, "Sharedmemory served by another instance");
        } else {
            LogError(ConstructorTag, "Unable to create %s", qUtf8Printable(m_InstanceLock.fileName()));
        }
    }
    start();
}

KZ_SharedMemSocked::~KZ_SharedMemSocked()
{
    m_ThreadRun = false;
    wait();
    if (!m_pBlock)
        return;
    if (m_Serving) {
        {
            // Withdrawn even if the lock failed: a request left pending would only stall its requester.
            BlockLock lock(m_SharedMemory, &m_ThreadMutex);
            if (m_pBlock->StatusProgrammingRequest != RequestNone) {
                m_pBlock->StatusProgrammingRequest = RequestNone;
                LogError(DestructorTag, "Kill Pending");
            }
        }
        m_InstanceLock.unlock();
    }
    m_pBlock = nullptr;
    m_SharedMemory.detach();
    LogStatus(DestructorTag, "Detach SharedMemory");
}

void KZ_SharedMemSocked::joinOrCreate()
{
    // Attach and create are two steps, so a requesting program may create the block in between: then the
    // create fails with AlreadyExists and a second attach joins its block.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_SharedMemory.attach(QSharedMemory::ReadWrite)) {
            // Windows reports the size of the pages that hold the block; the block is the first BlockSize.
            LogStatus(ConstructorTag, "Join Sharedmemory %d Bytes", qMin(m_SharedMemory.size(), BlockSize));
            if (m_SharedMemory.size() < BlockSize) {
                LogError(ConstructorTag, "Sharedmemory too small: %d Bytes instead of %d",
                         m_SharedMemory.size(), BlockSize);
                m_SharedMemory.detach();
                return;
            }
            m_pBlock = static_cast<ProgrammerBlock *>(m_SharedMemory.data());
            return;
        }
        if (m_SharedMemory.create(BlockSize, QSharedMemory::ReadWrite)) {
            // The block's own size: Windows reports the size of the pages that hold it.
            LogStatus(ConstructorTag, "Create Sharedmemory %d Bytes", int(BlockSize));
            m_pBlock = static_cast<ProgrammerBlock *>(m_SharedMemory.data());
            BlockLock lock(m_SharedMemory);
            // A new block is zero-filled by the system already; clearing it all states the idle block.
            std::memset(static_cast<void *>(m_pBlock), 0, sizeof(ProgrammerBlock));
            return;
        }
        if (m_SharedMemory.error() != QSharedMemory::AlreadyExists)
            break;
    }
    LogError(ConstructorTag, "Unabel to create Sharedmomory");
}

template <typename Access> bool KZ_SharedMemSocked::accessBlock(const char *Tag, Access access)
{
    if (!m_pBlock) {
        LogError(Tag, "Sharedmemory not set!");
        return false;
    }
    BlockLock lock(m_SharedMemory, &m_ThreadMutex);
    if (!lock.isLocked()) {
        LogError(Tag, "Unable to lock Sharedmemory: %s", qUtf8Printable(m_SharedMemory.errorString()));
        return false;
    }
    access(*m_pBlock);
    return true;
}

void KZ_SharedMemSocked::setStatusDebugMonitor(bool Status)
{
    if (accessBlock("KZ_SharedMemSocked::setStatusDebugMonitor", [this, Status](ProgrammerBlock &block) {
            if (m_Serving)
                block.StatusDebugMonitor = Status ? 1 : 0;
        }))
        m_LocalStatusDebugMonitor = Status;
}

bool KZ_SharedMemSocked::isStatusDebugMonitorSet()
{
    bool set = false;
    accessBlock("KZ_SharedMemSocked::isStatusDebugMonitorSet", [this, &set](const ProgrammerBlock &block) {
        set = block.StatusDebugMonitor != 0 && (!m_Serving || m_LocalStatusDebugMonitor);
    });
    return set;
}

bool KZ_SharedMemSocked::isStatusProgrammingRequestSet()
{
    bool set = false;
    accessBlock("KZ_SharedMemSocked::isStatusProgrammingRequestSet",
                [&set](const ProgrammerBlock &block) { set = block.StatusProgrammingRequest != 0; });
    return set;
}

void KZ_SharedMemSocked::setStatusZelvanConnection(bool Status)
{
    accessBlock("KZ_SharedMemSocked::setStatusZelvanConnection", [this, Status](ProgrammerBlock &block) {
        m_LocalStatusZelvanConnection = Status;
        if (m_Serving)
            block.StatusZelvanConnection = Status ? 1 : 0;
    });
}

void KZ_SharedMemSocked::setProgrammingResult(int Result)
{
    accessBlock("KZ_SharedMemSocked::setProgrammingResult", [this, Result](ProgrammerBlock &block) {
        if (m_Serving)
            block.ProgrammingResult = Result;
    });
}

QString KZ_SharedMemSocked::getPath2Hexfile()
{
    constexpr char tag[] = "KZ_SharedMemSocked::getPath2Hexfile";
    QString path;
    bool terminated = true;
    accessBlock(tag, [&](const ProgrammerBlock &block) {
        path = BlockText::load(block.Path2Hexfile, Path2HexfileSize, &terminated);
    });
    // A path without its end is not guessed at: the write it was meant for then fails on the empty path.
    if (!terminated)
        LogError(tag, "Path2Hexfile without end");
    return path;
}

void KZ_SharedMemSocked::setNameOfConnectedDevice(const QString &Name)
{
    constexpr char tag[] = "KZ_SharedMemSocked::setNameOfConnectedDevice";
    const QByteArray fitted = BlockText::fitUtf8(Name, NameOfConnectedDeviceSize);
    if (accessBlock(tag,
                    [this, &fitted](ProgrammerBlock &block) {
                        m_LocalNameOfConnectedDevice = fitted;
                        if (m_Serving)
                            BlockText::store(block.NameOfConnectedDevice, NameOfConnectedDeviceSize, fitted);
                    }) &&
        fitted.size() < Name.toUtf8().size())
        LogError(tag, "Name cut to %d Bytes", fitted.size());
}
