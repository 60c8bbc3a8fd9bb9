// Who holds a serial port: locks, lock files and open descriptors of pseudo-terminals held by this
// process and by child processes, each found without opening the port.
#include "portholders/PortHolders.h"
#include "tests/support/HeldPort.h"

#include <QTemporaryDir>
#include <QtTest>
#include <sys/file.h>

// Each test makes a fresh pseudo-terminal with TestPty and gives findPortHolder lock sources whose
// only lock folder is an empty temporary one. It then makes a holder appear (a forked
// HoldingChild, a flock on a descriptor of this process, or a lock file written by hand) and
// checks the reported kind, detail, pid and program. It also checks that the port reads free again
// once that holder lets go. The two metatype declarations let Hold and PortHolder::Kind serve as
// data columns, and busyMessage checks only the text built from a PortHolder filled by hand.
Q_DECLARE_METATYPE(Hold)
Q_DECLARE_METATYPE(PortHolder::Kind)

namespace {

// Sources of the real system, but lock files in a folder of the test's own.
PortHolderSources sourcesWith(const QTemporaryDir &lockFolder)
{
    PortHolderSources sources;
    // The lock folder is empty and belongs to this test alone, so a lock file left by a real port
    // on the machine cannot make a test see a holder.
    sources.lockFolders = QStringList{lockFolder.path()};
    return sources;
}

bool writeLockFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as a failure, so a test never goes on with a lock file whose pid was
    // cut off.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestPortHolders : public QObject
{
    Q_OBJECT

private slots:
    void heldByAnotherProcess_data();
    void heldByAnotherProcess();
    void lockOfThisProcess();
    void ownDescriptorIsNoHolder();
    void lockFiles_data();
    void lockFiles();
    void nodeThatCannotBeLookedAt();
    void busyMessage();
};

void TestPortHolders::heldByAnotherProcess_data()
{
    QTest::addColumn<Hold>("hold");
    QTest::addColumn<PortHolder::Kind>("kind");
    QTest::addColumn<QString>("detail");
    QTest::newRow("flock") << Hold::Flock << PortHolder::Kind::Lock << "flock";
    QTest::newRow("fcntl") << Hold::Fcntl << PortHolder::Kind::Lock << "fcntl";
    // A terminal program that takes no lock at all, and TIOCEXCL holders, still have it open.
    QTest::newRow("open without a lock") << Hold::OpenOnly << PortHolder::Kind::Open << "";
}

void TestPortHolders::heldByAnotherProcess()
{
    QFETCH(Hold, hold);
    TestPty port;
    QVERIFY(port.isOpen());
    const QTemporaryDir locks;
    PortHolder holder;
    // Checked before the child starts, so a holder found afterwards can only be the child.
    QVERIFY(!findPortHolder(port.path(), &holder, sourcesWith(locks)));

    HoldingChild child(port.path(), hold);
    QVERIFY(child.pid() > 0);
    QVERIFY(findPortHolder(port.path(), &holder, sourcesWith(locks)));
    // QTEST compares with the current row's "kind" column, and the next line does the same with
    // "detail"; an open without a lock has an empty detail.
    QTEST(holder.kind, "kind");
    QTEST(holder.detail, "detail");
    QCOMPARE(holder.pid, qint64(child.pid()));
    // The child is a fork of this program and carries its name.
    QCOMPARE(holder.program, QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15));
    // The description names the holder as "process <pid> (" followed by the program name.
    QVERIFY2(holder.describe().contains(QStringLiteral("process %1 (").arg(child.pid())),
             qPrintable(holder.describe()));

    // Once it lets go, the port is free again.
    child.release();
    // The same query with the same sources now reports no holder.
    QVERIFY(!findPortHolder(port.path(), &holder, sourcesWith(locks)));
}

void TestPortHolders::lockOfThisProcess()
{
    TestPty port;
    QVERIFY(port.isOpen());
    const QTemporaryDir locks;
    // A lock is a claim whoever made it: another back end of this process may have taken it.
    const int fd = ::open(QFile::encodeName(port.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    // LOCK_NB makes flock fail at once if the lock were taken rather than wait; 0 means this
    // process now holds it.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    PortHolder holder;
    QVERIFY(findPortHolder(port.path(), &holder, sourcesWith(locks)));
    QCOMPARE(holder.kind, PortHolder::Kind::Lock);
    // The reported pid is this test's own: a lock taken by this process counts as a holder, unlike
    // a plain open descriptor (see ownDescriptorIsNoHolder).
    QCOMPARE(holder.pid, qint64(::getpid()));
    QCOMPARE(holder.describe(),
             QStringLiteral("lock (flock) of process %1 (%2)").arg(::getpid()).arg(holder.program));
    ::close(fd);
    // Closing the descriptor drops its flock, so the port reads free.
    QVERIFY(!findPortHolder(port.path(), &holder, sourcesWith(locks)));
}

void TestPortHolders::ownDescriptorIsNoHolder()
{
    TestPty port;
    QVERIFY(port.isOpen());
    const QTemporaryDir locks;
    const int fd = ::open(QFile::encodeName(port.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    PortHolder holder;
    // This process has the port open but holds no lock on it, and findPortHolder does not report
    // that.
    QVERIFY(!findPortHolder(port.path(), &holder, sourcesWith(locks)));
    ::close(fd);
}

void TestPortHolders::lockFiles_data()
{
    QTest::addColumn<bool>("liveProcess");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<bool>("held");
    // A live process behind the pid makes the lock file a holder; an ended one makes it stale and
    // it is not reported, in either the text or the binary form.
    QTest::newRow("ASCII pid, process lives") << true << false << true;
    QTest::newRow("binary pid, process lives") << true << true << true;
    QTest::newRow("ASCII pid, process ended") << false << false << false;
    QTest::newRow("binary pid, process ended") << false << true << false;
}

void TestPortHolders::lockFiles()
{
    QFETCH(bool, liveProcess);
    QFETCH(bool, binary);
    TestPty port;
    QVERIFY(port.isOpen());
    const QTemporaryDir locks;
    // Hold::NoOpen gives a live process that leaves the port alone, so the lock file is the only
    // thing that can tie the port to it.
    HoldingChild child(port.path(), Hold::NoOpen);
    QVERIFY(child.pid() > 0);
    const qint32 pid = child.pid();
    if (!liveProcess)
        child.release();
    // The lock file is "LCK.." followed by the last part of the port path: for a path ending in
    // "/3" it is "LCK..3".
    const QString lockFile = locks.filePath(QStringLiteral("LCK..") + QFileInfo(port.path()).fileName());
    // Text form: the pid right-justified in 10 characters plus a newline, so 4321 becomes six
    // blanks, "4321" and "\n", 11 bytes; binary form: the 4 bytes of the qint32 in host byte
    // order.
    const QByteArray content = binary ? QByteArray(reinterpret_cast<const char *>(&pid), sizeof pid)
                                      : QByteArray::number(pid).rightJustified(10, ' ') + '\n';
    QVERIFY(writeLockFile(lockFile, content));

    PortHolder holder;
    // The result must equal liveProcess: found only while the named process runs.
    QCOMPARE(findPortHolder(port.path(), &holder, sourcesWith(locks)), liveProcess);
    if (liveProcess) {
        QCOMPARE(holder.kind, PortHolder::Kind::LockFile);
        QCOMPARE(holder.pid, qint64(pid));
        QVERIFY2(
            holder.describe().startsWith(QStringLiteral("lock file %1 of process %2").arg(lockFile).arg(pid)),
            qPrintable(holder.describe()));
    }
}

void TestPortHolders::nodeThatCannotBeLookedAt()
{
    const QTemporaryDir folder;
    PortHolder holder;
    // A path that does not exist gives false, not a holder.
    QVERIFY(!findPortHolder(folder.filePath(QStringLiteral("ttyUSB9")), &holder));
    // A plain file is no serial port, locked or not.
    QFile plain(folder.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    // flock on a plain file succeeds, so the lock is really there when findPortHolder still
    // reports nothing.
    QCOMPARE(::flock(plain.handle(), LOCK_EX | LOCK_NB), 0);
    QVERIFY(!findPortHolder(plain.fileName(), &holder));
}

void TestPortHolders::busyMessage()
{
    PortHolder holder;
    holder.kind = PortHolder::Kind::Open;
    holder.pid = 4321;
    holder.program = QStringLiteral("screen");
    // describe() of an Open holder reads "open in process 4321 (screen)", and portBusyMessage puts
    // it after the port path and the busy notice.
    QCOMPARE(
        portBusyMessage(QStringLiteral("/dev/ttyUSB0"), holder.describe()),
        QStringLiteral("/dev/ttyUSB0 is busy: another program holds it (open in process 4321 (screen))"));
}

QTEST_GUILESS_MAIN(TestPortHolders)
#include "tst_portholders.moc"
