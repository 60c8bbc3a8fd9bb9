// Starting and ending a libusb-1.0 session; the seam's result codes are libusb's own.
#include "cp210x/LibusbContext.h"

#include "app/log/Log.h"
#include "cp210x/UsbResult.h"

static_assert(UsbResult::Io == LIBUSB_ERROR_IO && UsbResult::InvalidParam == LIBUSB_ERROR_INVALID_PARAM &&
                  UsbResult::Access == LIBUSB_ERROR_ACCESS && UsbResult::NoDevice == LIBUSB_ERROR_NO_DEVICE &&
                  UsbResult::NotFound == LIBUSB_ERROR_NOT_FOUND && UsbResult::Busy == LIBUSB_ERROR_BUSY &&
                  UsbResult::Timeout == LIBUSB_ERROR_TIMEOUT &&
                  UsbResult::Overflow == LIBUSB_ERROR_OVERFLOW && UsbResult::Pipe == LIBUSB_ERROR_PIPE &&
                  UsbResult::Interrupted == LIBUSB_ERROR_INTERRUPTED &&
                  UsbResult::NoMem == LIBUSB_ERROR_NO_MEM &&
                  UsbResult::NotSupported == LIBUSB_ERROR_NOT_SUPPORTED &&
                  UsbResult::Other == LIBUSB_ERROR_OTHER,
              "the seam's result codes are libusb's");

LibusbContext openLibusbContext()
{
    libusb_context *context = nullptr;
    // Without a session no board can be listed; the list stays empty, and this line says why.
    if (const int result = libusb_init(&context); result < 0) {
        LogError("LibusbContext", "libusb cannot start: %s", libusb_error_name(result));
        return nullptr;
    }
    return LibusbContext(context, libusb_exit);
}
