// The seam between the CP210x back end and USB: libusb in the program, a simulated chip in tests.
#pragma once

#include "cp210x/UsbDevice.h"

#include <memory>
#include <vector>

// Safe to call from several threads at once.
class UsbBus
{
public:
    virtual ~UsbBus() = default;

    // The devices plugged in now, in no particular order: a UsbResult code.
    virtual int listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices) = 0;

    // Runs the completions of asynchronous transfers that are due, waiting up to timeoutMs for one; one
    // thread at a time calls it. A UsbResult code.
    virtual int handleEvents(unsigned int timeoutMs) = 0;
    // Makes a handleEvents that waits now return soon.
    virtual void interruptEvents() = 0;
};
