// A pseudo-terminal to stand in for a serial port, and a child process that holds a port the way another
// program would (locked or not), until the test lets it go.
#pragma once

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// The master side stays open while it lives, so the slave (the "port") is there to be held.
class TestPty
{
public:
    TestPty()
    {
        m_Master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_Master >= 0 && ::grantpt(m_Master) == 0 && ::unlockpt(m_Master) == 0)
            m_Path = QString::fromLocal8Bit(::ptsname(m_Master));
    }
    ~TestPty()
    {
        if (m_Master >= 0)
            ::close(m_Master);
    }
    TestPty(const TestPty &) = delete;
    TestPty &operator=(const TestPty &) = delete;

    bool isOpen() const { return !m_Path.isEmpty(); }
    const QString &path() const { return m_Path; }

private:
    int m_Master = -1;
    QString m_Path;
};

// How the child holds the port.
enum class Hold
{
    OpenOnly,
    Flock,
    Fcntl,
    NoOpen, // holds nothing, only lives (its pid goes into a lock file)
};

class HoldingChild
{
public:
    // Forks a child that opens `path` (without becoming its controlling terminal), takes the lock, tells
    // the parent, and waits until it is killed. pid() is 0 when any step failed.
    HoldingChild(const QString &path, Hold hold)
    {
        const QByteArray name = QFile::encodeName(path);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls safe after a fork in a threaded process.
            ::close(ready[0]);
            char status = 1;
            if (hold != Hold::NoOpen) {
                const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (fd < 0)
                    status = 0;
                else if (hold == Hold::Flock && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                    status = 0;
                else if (hold == Hold::Fcntl) {
                    struct flock lock = {};
                    lock.l_type = F_WRLCK;
                    lock.l_whence = SEEK_SET;
                    if (::fcntl(fd, F_SETLK, &lock) != 0)
                        status = 0;
                }
            }
            if (::write(ready[1], &status, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char status = 0;
        ssize_t got;
        do {
            got = ::read(ready[0], &status, 1);
        } while (got < 0 && errno == EINTR);
        ::close(ready[0]);
        if (child > 0 && got == 1 && status == 1)
            m_Pid = child;
        else if (child > 0)
            reap(child);
    }
    ~HoldingChild()
    {
        if (m_Pid > 0)
            reap(m_Pid);
    }
    HoldingChild(const HoldingChild &) = delete;
    HoldingChild &operator=(const HoldingChild &) = delete;

    pid_t pid() const { return m_Pid; }
    // Ends the child and waits for it: its hold is gone when this returns.
    void release()
    {
        if (m_Pid > 0)
            reap(m_Pid);
        m_Pid = 0;
    }

private:
    static void reap(pid_t child)
    {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t m_Pid = 0;
};
