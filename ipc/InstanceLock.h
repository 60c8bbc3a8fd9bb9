// The lock file that names the one running loader instance serving a shared-memory block. It lies in the
// temporary folder, as the block's own key files do, so that exactly the programs that share a block
// share its lock.
#pragma once

#include <QLockFile>
#include <QString>

class InstanceLock
{
public:
    explicit InstanceLock(const QString &key);

    // Takes the lock unless a running process holds it; a lock left by a process that ended (killed, say)
    // is stale and taken over. waitMs rides over a holder that only looks (isHeldByRunningProcess).
    bool tryLock(int waitMs = 0);
    void unlock();
    QLockFile::LockError error() const { return m_File.error(); }
    QString fileName() const { return m_FileName; }

    // Whether a running process holds the lock of key. Takes and drops the lock to find out, removing a
    // stale one on the way.
    static bool isHeldByRunningProcess(const QString &key);

private:
    const QString m_FileName;
    QLockFile m_File;
};
