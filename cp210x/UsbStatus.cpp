// Mapping of USB call results.
#include "cp210x/UsbStatus.h"

#include "cp210x/UsbResult.h"

Bridge::Status bridgeStatusOf(int usbResult, Bridge::Status onTimeout, Bridge::Status onRefusal)
{
    // Any non-negative value, byte counts included, counts as success, so a transfer's result can
    // be passed straight in.
    if (usbResult >= 0)
        return Bridge::Success;
    // Only a timeout and a stall take the caller's own statuses; every other negative code,
    // NoDevice, Io and Cancelled among them, falls to DeviceIoFailed.
    switch (usbResult) {
    case UsbResult::Timeout:
        return onTimeout;
    case UsbResult::Pipe:
        return onRefusal;
    case UsbResult::InvalidParam:
        return Bridge::InvalidParameter;
    case UsbResult::NoMem:
        return Bridge::SystemErrorCode;
    case UsbResult::NotSupported:
        return Bridge::FunctionNotSupported;
    default:
        return Bridge::DeviceIoFailed;
    }
}

const char *usbResultName(int usbResult)
{
    // Non-negative results share the success name, so a byte count never prints as an error.
    if (usbResult >= 0)
        return "LIBUSB_SUCCESS";
    switch (usbResult) {
    case UsbResult::Io:
        return "LIBUSB_ERROR_IO";
    case UsbResult::InvalidParam:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case UsbResult::Access:
        return "LIBUSB_ERROR_ACCESS";
    case UsbResult::NoDevice:
        return "LIBUSB_ERROR_NO_DEVICE";
    case UsbResult::NotFound:
        return "LIBUSB_ERROR_NOT_FOUND";
    case UsbResult::Busy:
        return "LIBUSB_ERROR_BUSY";
    case UsbResult::Timeout:
        return "LIBUSB_ERROR_TIMEOUT";
    case UsbResult::Overflow:
        return "LIBUSB_ERROR_OVERFLOW";
    case UsbResult::Pipe:
        return "LIBUSB_ERROR_PIPE";
    case UsbResult::Interrupted:
        return "LIBUSB_ERROR_INTERRUPTED";
    case UsbResult::NoMem:
        return "LIBUSB_ERROR_NO_MEM";
    case UsbResult::NotSupported:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    // Codes not listed above, Other and Cancelled included, all print as LIBUSB_ERROR_OTHER.
    default:
        return "LIBUSB_ERROR_OTHER";
    }
}
