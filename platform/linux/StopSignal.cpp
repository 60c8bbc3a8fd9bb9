// A signal handler may only write to a pipe; the event loop reads it in the main thread.
#include "platform/StopSignal.h"

#include "app/log/Log.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakePipe[2] = {-1, -1};

void onStop(int)
{
    const char byte = 1;
    // Nothing else is safe in a signal handler; a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
}

} // namespace

struct StopSignal::Hook
{
    QSocketNotifier *notifier = nullptr;
    bool hangUpIgnored = false;
};

StopSignal::StopSignal(QObject *parent) : QObject(parent)
{
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe the signals keep their default action and end the process.
        LogError("StopSignal::StopSignal", "No pipe for termination signals");
        return;
    }
    m_Hook = std::make_unique<Hook>();
    m_Hook->notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(m_Hook->notifier, &QSocketNotifier::activated, this, &StopSignal::onWakeUp);
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangUp = {};
    sigaction(SIGHUP, nullptr, &hangUp);
    m_Hook->hangUpIgnored = hangUp.sa_handler == SIG_IGN;
    if (!m_Hook->hangUpIgnored)
        sigaction(SIGHUP, &action, nullptr);
}

StopSignal::~StopSignal()
{
    if (!m_Hook)
        return;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (!m_Hook->hangUpIgnored)
        std::signal(SIGHUP, SIG_DFL);
    delete m_Hook->notifier;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

void StopSignal::onWakeUp()
{
    char byte = 0;
    while (::read(wakePipe[0], &byte, 1) > 0) {
    }
    m_Received = true;
    emit stopRequested();
}
