// The libusb calls the back end makes on an opened device, passed through as they are.
#include "cp210x/LibusbDeviceHandle.h"

#include "cp210x/LibusbTransfer.h"
#include "cp210x/UsbResult.h"

// The handle holds its own share of the session, so libusb_exit cannot run while the handle is
// open.
LibusbDeviceHandle::LibusbDeviceHandle(LibusbContext context, libusb_device_handle *handle)
    : m_Context(std::move(context)), m_Handle(handle)
{
}

LibusbDeviceHandle::~LibusbDeviceHandle()
{
    // This runs in the destructor body, before m_Context is released, so the device is closed
    // while its session is still alive.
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
    // Returns the count of bytes moved or a negative libusb code. The Cp210xRequests helpers turn
    // any count into Success.
    return libusb_control_transfer(m_Handle, requestType, request, value, index, data, length, timeoutMs);
}

int LibusbDeviceHandle::bulkTransfer(quint8 endpoint, unsigned char *data, int length, int *transferred,
                                     unsigned int timeoutMs)
{
    return libusb_bulk_transfer(m_Handle, endpoint, data, length, transferred, timeoutMs);
}

// Only the first alternate setting of the matching interface in the active configuration is read.
// A failure leaves the list empty, and NotFound means no interface has that number.
int LibusbDeviceHandle::interfaceEndpoints(int interfaceNumber, QVector<UsbEndpoint> *endpoints)
{
    endpoints->clear();
    libusb_config_descriptor *config = nullptr;
    const int result = libusb_get_active_config_descriptor(libusb_get_device(m_Handle), &config);
    if (result < 0)
        return result;
    // The owner frees the descriptor on every return, including the early Success from inside the
    // loop.
    const std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor *)> owner(
        config, libusb_free_config_descriptor);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &interface = config->interface[i];
        // An interface with no alternate setting is skipped, because it has no endpoints to give.
        if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != interfaceNumber)
            continue;
        const libusb_interface_descriptor &setting = interface.altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
            endpoints->append(
                UsbEndpoint{endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize});
        }
        return UsbResult::Success;
    }
    return UsbResult::NotFound;
}

std::unique_ptr<UsbTransfer> LibusbDeviceHandle::bulkInTransfer(quint8 endpoint, int length,
                                                                UsbTransfer::Completion done)
{
    // The transfer gets a share of the session and the raw handle, and it is filled once, ready to
    // be submitted again and again.
    return std::make_unique<LibusbTransfer>(m_Context, m_Handle, endpoint, length, std::move(done));
}

int LibusbDeviceHandle::clearHalt(quint8 endpoint)
{
    // A blocking control request on the endpoint, so it must not be called from the thread that
    // runs completions.
    return libusb_clear_halt(m_Handle, endpoint);
}
