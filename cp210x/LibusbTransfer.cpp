// A libusb transfer filled once and submitted as often as the owner likes.
#include "cp210x/LibusbTransfer.h"

#include "cp210x/UsbResult.h"

namespace {

// Turns a finished transfer's status into a UsbResult code. A stall becomes Pipe, and any status
// not listed here becomes Io.
int resultOf(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return UsbResult::Success;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return UsbResult::Timeout;
    case LIBUSB_TRANSFER_CANCELLED:
        return UsbResult::Cancelled;
    case LIBUSB_TRANSFER_STALL:
        return UsbResult::Pipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return UsbResult::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
        return UsbResult::Overflow;
    default:
        return UsbResult::Io;
    }
}

} // namespace

// If libusb_alloc_transfer fails, m_Transfer stays null: submit then returns NoMem and cancel does
// nothing.
LibusbTransfer::LibusbTransfer(LibusbContext context, libusb_device_handle *handle, unsigned char endpoint,
                               int length, Completion done)
    : m_Context(std::move(context)), m_Buffer(size_t(length)), m_Transfer(libusb_alloc_transfer(0)),
      m_Done(std::move(done))
{
    // No time-out: the transfer waits for the chip as long as the device is open.
    if (m_Transfer)
        libusb_fill_bulk_transfer(m_Transfer, handle, endpoint, m_Buffer.data(), length, finished, this, 0);
}

LibusbTransfer::~LibusbTransfer()
{
    libusb_free_transfer(m_Transfer);
}

int LibusbTransfer::submit()
{
    // The transfer was filled in the constructor, so it can be submitted again once its completion
    // has run.
    return m_Transfer ? libusb_submit_transfer(m_Transfer) : UsbResult::NoMem;
}

void LibusbTransfer::cancel()
{
    // Cancelling does not wait for the transfer; its end still arrives through finished with the
    // Cancelled status.
    if (m_Transfer)
        libusb_cancel_transfer(m_Transfer);
}

// Runs on the thread that handles libusb events. user_data is the owning object, whose completion
// gets the mapped result, the buffer and actual_length bytes.
void LIBUSB_CALL LibusbTransfer::finished(libusb_transfer *transfer)
{
    auto *self = static_cast<LibusbTransfer *>(transfer->user_data);
    self->m_Done(resultOf(transfer->status), transfer->buffer, transfer->actual_length);
}
