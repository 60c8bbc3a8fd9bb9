// An opened simulated CP210x: the libusb calls of the seam, answered by the simulated chip.
#pragma once

#include "cp210x/UsbDeviceHandle.h"

class SimulatedUsbBus;

// Every call on a board that was unplugged since the open answers UsbResult::NoDevice, as libusb does.
// Claiming fails with Busy while the kernel's driver is bound or another handle holds the interface.
// Closing (destroying) the handle releases an interface it still holds.
class SimulatedCp210xHandle final : public UsbDeviceHandle
{
public:
    SimulatedCp210xHandle(SimulatedUsbBus &bus, int boardId, quint32 plugSession);
    ~SimulatedCp210xHandle() override;
    SimulatedCp210xHandle(const SimulatedCp210xHandle &) = delete;
    SimulatedCp210xHandle &operator=(const SimulatedCp210xHandle &) = delete;

    int stringDescriptorAscii(quint8 index, unsigned char *text, int length) override;
    int kernelDriverActive(int interfaceNumber) override;
    int detachKernelDriver(int interfaceNumber) override;
    int attachKernelDriver(int interfaceNumber) override;
    int claimInterface(int interfaceNumber) override;
    int releaseInterface(int interfaceNumber) override;
    int controlTransfer(quint8 requestType, quint8 request, quint16 value, quint16 index, unsigned char *data,
                        quint16 length, unsigned int timeoutMs) override;
    int bulkTransfer(quint8 endpoint, unsigned char *data, int length, int *transferred,
                     unsigned int timeoutMs) override;
    int clearHalt(quint8 endpoint) override;
    int interfaceEndpoints(int interfaceNumber, QVector<UsbEndpoint> *endpoints) override;
    std::unique_ptr<UsbTransfer> bulkInTransfer(quint8 endpoint, int length,
                                                UsbTransfer::Completion done) override;

private:
    SimulatedUsbBus &m_Bus;
    const int m_BoardId;
    const quint32 m_PlugSession;
    const quint64 m_Id;
};
