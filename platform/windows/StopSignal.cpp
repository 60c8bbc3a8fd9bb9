// Windows calls a console's control handler in a thread of its own; the handler only posts the stop to the
// main thread. For a closed console window Windows ends the process once the handler returns, so the
// handler waits there (Windows allows a few seconds) until the program has ended in order.
#include "platform/StopSignal.h"

#include "app/log/Log.h"

#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <windows.h>

namespace {

std::atomic<StopSignal *> current{nullptr};
constexpr int CloseWaitMs = 4500;

} // namespace

struct StopSignal::Hook
{
    static BOOL WINAPI onControl(DWORD event)
    {
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
            return FALSE;
        StopSignal *signal = current.load();
        if (!signal)
            return FALSE;
        QMetaObject::invokeMethod(
            signal, [signal] { signal->onWakeUp(); }, Qt::QueuedConnection);
        if (event == CTRL_CLOSE_EVENT) {
            for (int waited = 0; waited < CloseWaitMs && current.load(); waited += 10)
                QThread::msleep(10);
        }
        return TRUE;
    }
};

StopSignal::StopSignal(QObject *parent) : QObject(parent)
{
    current = this;
    if (!SetConsoleCtrlHandler(&Hook::onControl, TRUE)) {
        current = nullptr;
        LogError("StopSignal::StopSignal", "No handler for console control events");
        return;
    }
    m_Hook = std::make_unique<Hook>();
}

StopSignal::~StopSignal()
{
    if (!m_Hook)
        return;
    SetConsoleCtrlHandler(&Hook::onControl, FALSE);
    current = nullptr;
}

void StopSignal::onWakeUp()
{
    m_Received = true;
    emit stopRequested();
}
