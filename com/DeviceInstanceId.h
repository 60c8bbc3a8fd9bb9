// What a device instance ID tells of the USB device behind a COM port.
#pragma once

#include <QByteArray>
#include <QString>

struct UsbInstance
{
    bool usb = false;
    quint16 vendorId = 0;
    quint16 productId = 0;
    int interfaceNumber = -1; // MI_nn of a composite device's function; -1 for a whole device
    QByteArray serialNumber;  // empty where the device carries none
};

// "USB\VID_10C4&PID_EA60\0001": the IDs, and the serial number where Windows made the instance part of the
// ID from it (an instance part with "&" is one Windows generated, for a device without a serial number or
// a function of a composite device). "FTDIBUS\VID_0403+PID_6001+A1B2C3D4A\0000": FTDI's driver, whose
// serial number ends in the port's letter. Anything else, or an ID that does not parse (a part missing,
// IDs that are not four hex digits), is no USB device.
UsbInstance parseDeviceInstanceId(const QString &instanceId);
