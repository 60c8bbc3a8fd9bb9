// Handling a bus's events until the back end goes.
#include "cp210x/UsbEventThread.h"

void UsbEventThread::start()
{
    if (m_Thread.joinable())
        return;
    m_Thread = std::thread([this] {
        while (!m_Stopping.load(std::memory_order_acquire))
            m_Bus.handleEvents(RoundMs);
    });
}

UsbEventThread::~UsbEventThread()
{
    if (!m_Thread.joinable())
        return;
    m_Stopping.store(true, std::memory_order_release);
    m_Bus.interruptEvents();
    m_Thread.join();
}
