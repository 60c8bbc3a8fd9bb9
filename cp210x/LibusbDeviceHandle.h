// An opened device as libusb-1.0 hands it out.
#pragma once

#include "cp210x/LibusbContext.h"
#include "cp210x/UsbDeviceHandle.h"

// Each override forwards to the matching libusb call on the one handle it owns and returns
// libusb's code unchanged. Copying is deleted so the handle is closed only once.
class LibusbDeviceHandle final : public UsbDeviceHandle
{
public:
    // Takes over the handle and closes it at the end.
    LibusbDeviceHandle(LibusbContext context, libusb_device_handle *handle);
    ~LibusbDeviceHandle() override;
    LibusbDeviceHandle(const LibusbDeviceHandle &) = delete;
    LibusbDeviceHandle &operator=(const LibusbDeviceHandle &) = delete;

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
    // Keeps the libusb session alive for as long as this handle, or any transfer made from it,
    // exists.
    const LibusbContext m_Context;
    libusb_device_handle *const m_Handle;
};
