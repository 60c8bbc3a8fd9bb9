// The COM ports Windows has, read through SetupAPI.
#pragma once

#include "com/ComPortSource.h"

// Devices of the ports class (GUID_DEVCLASS_PORTS) that are present: the PortName value of each one's
// device key, its device instance ID, and its description: what the bus reports (a USB device's product
// string), else the driver's device description, else its friendly name. exists() asks QueryDosDevice,
// and where that knows nothing of the name (Wine's ports) the device's attributes.
class SetupApiPortSource final : public ComPortSource
{
public:
    bool ports(QVector<ComPortRecord> *ports) override;
    bool exists(const QString &name) override;
};
