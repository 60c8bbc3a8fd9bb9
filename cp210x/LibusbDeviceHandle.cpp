// The libusb calls the back end makes on an opened device, passed through as they are.
#include "cp210x/LibusbDeviceHandle.h"

LibusbDeviceHandle::LibusbDeviceHandle(LibusbContext context, libusb_device_handle *handle)
    : m_Context(std::move(context)), m_Handle(handle)
{
}

LibusbDeviceHandle::~LibusbDeviceHandle()
{
    libusb_close(m_Handle);
}

int LibusbDeviceHandle::stringDescriptorAscii(quint8 index, unsigned char *text, int length)
{
    return libusb_get_string_descriptor_ascii(m_Handle, index, text, length);
}

int LibusbDeviceHandle::kernelDriverActive(int interfaceNumber)
{
    return libusb_kernel_driver_active(m_Handle, interfaceNumber);
}

int LibusbDeviceHandle::detachKernelDriver(int interfaceNumber)
{
    return libusb_detach_kernel_driver(m_Handle, interfaceNumber);
}

int LibusbDeviceHandle::attachKernelDriver(int interfaceNumber)
{
    return libusb_attach_kernel_driver(m_Handle, interfaceNumber);
}

int LibusbDeviceHandle::claimInterface(int interfaceNumber)
{
    return libusb_claim_interface(m_Handle, interfaceNumber);
}

int LibusbDeviceHandle::releaseInterface(int interfaceNumber)
{
    return libusb_release_interface(m_Handle, interfaceNumber);
}

int LibusbDeviceHandle::controlTransfer(quint8 requestType, quint8 request, quint16 value, quint16 index,
                                        unsigned char *data, quint16 length, unsigned int timeoutMs)
{
    return libusb_control_transfer(m_Handle, requestType, request, value, index, data, length, timeoutMs);
}

int LibusbDeviceHandle::bulkTransfer(quint8 endpoint, unsigned char *data, int length, int *transferred,
                                     unsigned int timeoutMs)
{
    return libusb_bulk_transfer(m_Handle, endpoint, data, length, transferred, timeoutMs);
}
