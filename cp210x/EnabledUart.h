// The bridge's UART switched on for as long as the object lives.
#pragma once

#include "cp210x/UsbDeviceHandle.h"

class EnabledUart
{
public:
    explicit EnabledUart(UsbDeviceHandle &handle) : m_Handle(handle) {}
    ~EnabledUart();
    EnabledUart(const EnabledUart &) = delete;
    EnabledUart &operator=(const EnabledUart &) = delete;

    // A UsbResult code.
    int enable();

private:
    UsbDeviceHandle &m_Handle;
    bool m_Enabled = false;
};
