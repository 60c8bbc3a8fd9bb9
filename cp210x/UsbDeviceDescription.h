// What the bus tells about one device without opening it: IDs, place on the bus, string indexes.
#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

struct UsbDeviceDescription
{
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint8 busNumber = 0;
    quint8 deviceAddress = 0;
    // Hub ports from the root down; empty for a root hub.
    QVector<quint8> portPath;
    // String descriptor indexes; 0 means the device has no such string.
    quint8 productIndex = 0;
    quint8 serialNumberIndex = 0;

    // The kernel's name of the device's place, "1-2.3", as sysfs and udev use it.
    QString kernelName() const;
    // The device's identity while it stays plugged in, "1-2.3@7": its place and its bus address, which
    // a replug changes.
    QString place() const;
};
