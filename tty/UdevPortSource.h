// The serial ports the kernel has, read through libudev.
#pragma once

#include "tty/TtyPortSource.h"

// Ports of subsystem "tty" with a USB parent. Strings come from the USB device (its product and serial
// number attributes, or udev's ID_MODEL and ID_SERIAL_SHORT where the attributes are missing), and the
// gpiochip is the one the kernel registered below the port's USB interface (the cp210x driver does so
// for chips with GPIO pins).
class UdevPortSource final : public TtyPortSource
{
public:
    bool usbPorts(QVector<TtyPortRecord> *ports) override;
};
