// The USB bus as libusb-1.0 shows it: the seam's real side.
#pragma once

#include "cp210x/LibusbContext.h"
#include "cp210x/UsbBus.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <vector>

// libusb (Debian's is built on udev) learns of plug-ins and plug-outs only from a running udevd; without
// one (a container, a bare virtual machine) its device list stays as it was at the session's start.
// There the bus starts a new libusb session whenever sysfs shows another set of USB devices, and lists and
// opens through the newest; an older session lives on while a device or handle taken from it does, and
// the event thread serves them all.
class LibusbBus final : public UsbBus
{
public:
    // udevControl is the control socket of a running udevd, sysfsDevices the folder of the USB devices in
    // sysfs; tests name others.
    explicit LibusbBus(QString udevControl = QStringLiteral("/run/udev/control"),
                       QString sysfsDevices = QStringLiteral("/sys/bus/usb/devices"));

    // UsbResult::NotSupported when libusb could not start.
    int listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices) override;
    int handleEvents(unsigned int timeoutMs) override;
    void interruptEvents() override;

private:
    // Each USB device sysfs shows now, with its address on the bus, which a replug changes.
    QByteArray sysfsDeviceSet() const;
    // The newest session, started anew first where udevd is missing and the bus has changed.
    LibusbContext listingContext();
    std::vector<LibusbContext> liveContexts();

    const QString m_UdevControl;
    const QString m_SysfsDevices;
    QMutex m_Lock;
    LibusbContext m_Context;
    QByteArray m_DeviceSet; // sysfs's devices when m_Context started
    std::vector<std::weak_ptr<libusb_context>> m_OlderContexts;
};
