// The UART interface of an opened bridge held by this process, with the kernel's serial driver detached
// while it is held and given back afterwards.
#pragma once

#include "cp210x/UsbDeviceHandle.h"

class ClaimedInterface
{
public:
    explicit ClaimedInterface(UsbDeviceHandle &handle) : m_Handle(handle) {}
    // Releases the interface and reattaches the driver, as far as claim got.
    ~ClaimedInterface();
    ClaimedInterface(const ClaimedInterface &) = delete;
    ClaimedInterface &operator=(const ClaimedInterface &) = delete;

    // A UsbResult code.
    int claim();

private:
    UsbDeviceHandle &m_Handle;
    bool m_Detached = false;
    bool m_Claimed = false;
};
