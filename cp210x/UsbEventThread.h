// The back end's own thread that runs the completions of a bus's asynchronous transfers.
#pragma once

#include "cp210x/UsbBus.h"

#include <atomic>
#include <thread>

// Started by the first open and kept until the back end goes; stopping it waits for the thread.
class UsbEventThread
{
public:
    explicit UsbEventThread(UsbBus &bus) : m_Bus(bus) {}
    ~UsbEventThread();
    UsbEventThread(const UsbEventThread &) = delete;
    UsbEventThread &operator=(const UsbEventThread &) = delete;

    // Does nothing when it runs already; callers serialise it.
    void start();

private:
    // Longest wait of one round, so a stop is seen soon also where the bus cannot be interrupted.
    static constexpr unsigned int RoundMs = 100;

    UsbBus &m_Bus;
    std::atomic<bool> m_Stopping{false};
    std::thread m_Thread;
};
