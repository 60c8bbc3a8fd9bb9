// One serial port as the system lists it: its device node and the USB device behind it, if any.
#pragma once

#include <QByteArray>
#include <QString>

struct TtyPortRecord
{
    QString path; // the device node, e.g. /dev/ttyUSB0
    bool usb = false;
    quint16 vendorId = 0;
    quint16 productId = 0;
    int busNumber = 0;
    QString usbPlace; // the USB device's kernel name, e.g. "1-2.3"
    int interfaceNumber = 0;
    QByteArray serialNumber; // empty when the device carries none
    QByteArray product;
    QString gpioChip; // the device node of the bridge's gpiochip; empty when it has none
};
