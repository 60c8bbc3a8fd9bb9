// The instance lock file beside the shared-memory block.
#include "ipc/InstanceLock.h"

#include <QCryptographicHash>
#include <QDir>

namespace {
QString lockFileName(const QString &key)
{
    // Readable, and unique per key whatever characters the key holds.
    QString readable;
    for (const QChar c : key) {
        if (c.isLetterOrNumber() && c.unicode() < 0x80)
            readable += c;
    }
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QDir(QDir::tempPath())
        .filePath(QStringLiteral("zelvan_instance_%1_%2.lock").arg(readable, QString::fromLatin1(hash)));
}
} // namespace

InstanceLock::InstanceLock(const QString &key) : m_FileName(lockFileName(key)), m_File(m_FileName)
{
    // A running holder keeps its lock however long it runs; only a holder that ended leaves a stale one.
    m_File.setStaleLockTime(0);
}

bool InstanceLock::tryLock(int waitMs)
{
    return m_File.tryLock(waitMs);
}

void InstanceLock::unlock()
{
    m_File.unlock();
}

bool InstanceLock::isHeldByRunningProcess(const QString &key)
{
    InstanceLock probe(key);
    // When the lock cannot be had for another reason, nothing speaks against a running holder.
    if (!probe.tryLock())
        return true;
    probe.unlock();
    return false;
}
