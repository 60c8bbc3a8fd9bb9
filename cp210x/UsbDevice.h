// The seam, part one: a USB device present on the bus, before anyone opened it.
#pragma once

#include "cp210x/UsbDeviceDescription.h"
#include "cp210x/UsbDeviceHandle.h"

#include <QByteArray>
#include <QString>
#include <memory>

class UsbDevice
{
public:
    virtual ~UsbDevice() = default;

    virtual UsbDeviceDescription description() const = 0;
    // A UsbResult code; on success *handle is the opened device.
    virtual int open(std::unique_ptr<UsbDeviceHandle> *handle) = 0;
    // Whether this user may open the device, judged without opening it: UsbResult::Success, Access, or
    // NotFound when the system does not tell.
    virtual int accessCheck() const = 0;
    // A world-readable attribute the kernel publishes for the device ("serial", "product"), without its
    // line end; empty when there is none.
    virtual QByteArray sysfsAttribute(const char *name) const = 0;
    // The device node of the tty the kernel's serial driver made of the interface ("/dev/ttyUSB0"), found
    // without opening anything; empty while no tty driver is bound to it.
    virtual QString ttyNode(int interfaceNumber) const = 0;
};
