// The USB bus as libusb-1.0 shows it: the seam's real side.
#pragma once

#include "cp210x/LibusbContext.h"
#include "cp210x/UsbBus.h"

class LibusbBus final : public UsbBus
{
public:
    LibusbBus();

    // UsbResult::NotSupported when libusb could not start.
    int listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices) override;
    int handleEvents(unsigned int timeoutMs) override;
    void interruptEvents() override;

private:
    const LibusbContext m_Context;
};
