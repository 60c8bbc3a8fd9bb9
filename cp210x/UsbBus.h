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
};
