// One device on the bus as libusb-1.0 shows it.
#pragma once

#include "cp210x/LibusbContext.h"
#include "cp210x/UsbDevice.h"

class LibusbDevice final : public UsbDevice
{
public:
    // Takes a reference of its own on the device.
    LibusbDevice(LibusbContext context, libusb_device *device);
    ~LibusbDevice() override;
    LibusbDevice(const LibusbDevice &) = delete;
    LibusbDevice &operator=(const LibusbDevice &) = delete;

    UsbDeviceDescription description() const override;
    int open(std::unique_ptr<UsbDeviceHandle> *handle) override;
    // access(2) on the device's usbfs node, /dev/bus/usb/BBB/DDD.
    int accessCheck() const override;
    // Read from /sys/bus/usb/devices/<kernel name>/<name>, which any user may read.
    QByteArray sysfsAttribute(const char *name) const override;
    // From the interface's folder in /sys/bus/usb/devices.
    QString ttyNode(int interfaceNumber) const override;

private:
    const LibusbContext m_Context;
    libusb_device *const m_Device;
    UsbDeviceDescription m_Description;
};
