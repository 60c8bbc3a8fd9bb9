// Names of a device's place on the bus.
#include "cp210x/UsbDeviceDescription.h"

#include <QString>

QString UsbDeviceDescription::kernelName() const
{
    QString name = QString::number(busNumber);
    // The first port follows a '-' and each later one a '.': bus 1 with ports {2, 3} gives
    // "1-2.3", and a root hub's empty path gives just "1".
    for (int i = 0; i < portPath.size(); ++i)
        name += (i == 0 ? QLatin1Char('-') : QLatin1Char('.')) + QString::number(portPath.at(i));
    return name;
}

QString UsbDeviceDescription::place() const
{
    return kernelName() + QLatin1Char('@') + QString::number(deviceAddress);
}
