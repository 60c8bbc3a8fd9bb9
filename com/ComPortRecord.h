// One COM port as SetupAPI lists it: its name and the device behind it.
#pragma once

#include <QByteArray>
#include <QString>

struct ComPortRecord
{
    QString name;           // "COM5", from the PortName value of the device's registry key
    QString instanceId;     // the device instance ID, e.g. "USB\VID_10C4&PID_EA60\0001"
    QByteArray description; // what the device calls itself (the USB product string where the bus reports one)
};
