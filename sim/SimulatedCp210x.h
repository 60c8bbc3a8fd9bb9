// One simulated CP210x as the bus lists it: a device of one plug-in of one board.
#pragma once

#include "cp210x/UsbDevice.h"
#include "sim/SimulatedUsbPort.h"

#include <QByteArray>

class SimulatedUsbBus;

// The bus must outlive it. Its strings: manufacturer (index 1), the board's description as product
// (index 2), its serial number (index 3, or none); sysfs tells "serial", "product" and "manufacturer".
class SimulatedCp210x final : public UsbDevice
{
public:
    static constexpr quint8 ManufacturerIndex = 1;
    static constexpr quint8 ProductIndex = 2;
    static constexpr quint8 SerialNumberIndex = 3;

    SimulatedCp210x(SimulatedUsbBus &bus, int boardId, const SimulatedUsbPort &port);

    UsbDeviceDescription description() const override;
    int open(std::unique_ptr<UsbDeviceHandle> *handle) override;
    int accessCheck() const override;
    QByteArray sysfsAttribute(const char *name) const override;
    // The port's tty node while the kernel's driver is bound, as the kernel removes the tty on a detach.
    QString ttyNode(int interfaceNumber) const override;

    // The string of a descriptor index as the chip holds it (UTF-8), empty for an unknown index.
    static QByteArray stringOf(quint8 index, const QString &serialNumber, const QString &description);

private:
    SimulatedUsbBus &m_Bus;
    const int m_BoardId;
    const quint32 m_PlugSession;
    UsbDeviceDescription m_Description;
};
