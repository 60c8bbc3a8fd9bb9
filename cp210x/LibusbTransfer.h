// An asynchronous bulk IN transfer as libusb-1.0 runs it.
#pragma once

#include "cp210x/LibusbContext.h"
#include "cp210x/UsbTransfer.h"

#include <vector>

class LibusbTransfer final : public UsbTransfer
{
public:
    LibusbTransfer(LibusbContext context, libusb_device_handle *handle, unsigned char endpoint, int length,
                   Completion done);
    ~LibusbTransfer() override;
    // Copies are deleted so that no two objects ever hold the same m_Transfer pointer.
    LibusbTransfer(const LibusbTransfer &) = delete;
    LibusbTransfer &operator=(const LibusbTransfer &) = delete;

    int submit() override;
    void cancel() override;

private:
    // Static and declared with libusb's calling convention because libusb calls back through a
    // plain function pointer, handing over the libusb_transfer that completed.
    static void LIBUSB_CALL finished(libusb_transfer *transfer);

    const LibusbContext m_Context;
    std::vector<unsigned char> m_Buffer;
    libusb_transfer *const m_Transfer;
    const Completion m_Done;
};
