// The usbfs ioctls libusb makes, answered by a simulated CP210x.
#include "tests/cp210x/UsbfsChip.h"

#include "cp210x/UsbResult.h"

#include <QMutexLocker>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace {

// Standard device-to-host request type, GET_DESCRIPTOR request and string descriptor type, used to
// spot string descriptor requests in a control URB's setup packet.
constexpr quint8 StandardFromDevice = 0x80;
constexpr quint8 GetDescriptor = 0x06;
constexpr quint8 StringDescriptor = 0x03;
constexpr quint16 EnglishUs = 0x0409;
constexpr int SetupPacketLength = 8;
// Two header bytes plus 2 × 126 UTF-16 bytes make 254, the largest even length that fits the
// one-byte length field.
constexpr int MaxStringLength = 126; // characters in a descriptor of at most 255 bytes

// The errno that usbfs gives for what the chip answered. Asked for a kernel driver that is not bound,
// usbfs says ENODATA, elsewhere ENOENT.
int errnoOf(int usbResult, bool driverCall = false)
{
    switch (usbResult) {
    case UsbResult::InvalidParam:
        return EINVAL;
    case UsbResult::Access:
        return EACCES;
    case UsbResult::NoDevice:
        return ENODEV;
    case UsbResult::NotFound:
        return driverCall ? ENODATA : ENOENT;
    case UsbResult::Busy:
        return EBUSY;
    case UsbResult::Timeout:
        return ETIMEDOUT;
    case UsbResult::Overflow:
        return EOVERFLOW;
    case UsbResult::Pipe:
        return EPIPE;
    case UsbResult::Interrupted:
        return EINTR;
    case UsbResult::NoMem:
        return ENOMEM;
    // Any code not listed, including an unknown one, becomes EIO.
    default:
        return EIO;
    }
}

// 0, or -1 with *error set: the shape of an ioctl's result.
long ioctlResult(int usbResult, int *error, bool driverCall = false)
{
    // Any non-negative result counts as success, so a positive byte count still gives 0, as an
    // ioctl does.
    if (usbResult >= 0)
        return 0;
    *error = errnoOf(usbResult, driverCall);
    return -1;
}

// A resolved block comes with a reference of its own; the block it was resolved in keeps one too, and
// with it the memory until the reply has gone out.
struct Unref
{
    void operator()(UMockdevIoctlData *data) const { g_object_unref(data); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, Unref>;

// A null DataRef means the region could not be resolved; every caller turns that into EFAULT.
DataRef resolve(UMockdevIoctlData *parent, gsize offset, gsize length)
{
    return DataRef(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

// The pointer stays valid after the DataRef is dropped, because `arg` still holds its own
// reference to the resolved block.
template <typename Value> Value *resolved(UMockdevIoctlData *arg)
{
    const DataRef data = resolve(arg, 0, sizeof(Value));
    return data ? reinterpret_cast<Value *>(data->data) : nullptr;
}

QByteArray bytesOf(std::initializer_list<quint8> values)
{
    QByteArray bytes;
    for (const quint8 value : values)
        bytes.append(char(value));
    return bytes;
}

// A string descriptor as a device sends it: the ASCII text the chip holds, in UTF-16LE; index 0 is the
// list of languages. The length moved, or a UsbResult code.
int stringDescriptor(UsbDeviceHandle &chip, quint8 index, unsigned char *data, int length)
{
    // Index 0 gives the four bytes 4, 3, 0x09, 0x04; text "C2" (count 2) gives 6, 3, 'C', 0, '2',
    // 0.
    QByteArray descriptor;
    if (index == 0) {
        descriptor = bytesOf({4, StringDescriptor, quint8(EnglishUs), quint8(EnglishUs >> 8)});
    } else {
        unsigned char text[MaxStringLength + 1];
        const int count = chip.stringDescriptorAscii(index, text, sizeof text);
        // A negative UsbResult from the chip is passed straight through as the result.
        if (count < 0)
            return count;
        descriptor = bytesOf({quint8(2 + 2 * count), StringDescriptor});
        for (int i = 0; i < count; ++i)
            descriptor.append(char(text[i])).append('\0');
    }
    // A host asking for fewer bytes than the descriptor holds, such as 2 to learn its length, gets
    // only those, and the count is what was copied.
    const int moved = qMin(length, descriptor.size());
    std::memcpy(data, descriptor.constData(), size_t(moved));
    return moved;
}

} // namespace

UsbfsChip::UsbfsChip(UMockdevTestbed *testbed, const char *devnode, UsbDevice &device)
    : m_Testbed(testbed), m_Devnode(devnode), m_Device(device), m_Handler(umockdev_ioctl_base_new())
{
    // Both handlers are connected before the handler is attached, so no ioctl arrives without one;
    // m_Attached decides whether the destructor detaches.
    g_signal_connect(m_Handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(m_Handler, "client-vanished", G_CALLBACK(onVanished), this);
    m_Attached = umockdev_testbed_attach_ioctl(m_Testbed, m_Devnode.constData(), m_Handler, nullptr);
}

UsbfsChip::~UsbfsChip()
{
    // Detaching comes before the clients are released, so their URBs and chip handles are freed
    // once the node no longer routes ioctls here.
    if (m_Attached)
        umockdev_testbed_detach_ioctl(m_Testbed, m_Devnode.constData(), nullptr);
    QMutexLocker lock(&m_Lock);
    for (auto &client : m_Clients)
        releaseClient(client.second);
    m_Clients.clear();
    // Handlers are disconnected before the last reference is dropped, so no callback can reach
    // this object after it is gone.
    g_signal_handlers_disconnect_by_data(m_Handler, this);
    g_object_unref(m_Handler);
}

gboolean UsbfsChip::onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    // Each ioctl opens the client's chip handle on first use; after a failed open, this call fails
    // with that errno and the next ioctl tries the open again, since state.chip stays empty.
    auto *chip = static_cast<UsbfsChip *>(self);
    long result = -1;
    int error = 0;
    {
        QMutexLocker lock(&chip->m_Lock);
        // Each open of the node is a handle of the chip, as each libusb_open is a file of usbfs.
        Client &state = chip->m_Clients[client];
        const int opened = state.chip ? UsbResult::Success : chip->m_Device.open(&state.chip);
        if (opened != UsbResult::Success)
            error = errnoOf(opened);
        else
            result = chip->answer(umockdev_ioctl_client_get_request(client),
                                  umockdev_ioctl_client_get_arg(client), state, &error);
    }
    // Completed outside the lock; the reaped URBs' references are dropped only after this reply
    // has carried their pointers out.
    umockdev_ioctl_client_complete(client, result, error);
    QMutexLocker lock(&chip->m_Lock);
    for (UMockdevIoctlData *urb : qAsConst(chip->m_HandedBack))
        g_object_unref(urb);
    chip->m_HandedBack.clear();
    return TRUE;
}

void UsbfsChip::onVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    // A client that never made an ioctl has no entry and needs nothing released; otherwise its
    // queued URBs and chip handle go.
    auto *chip = static_cast<UsbfsChip *>(self);
    QMutexLocker lock(&chip->m_Lock);
    auto found = chip->m_Clients.find(client);
    if (found == chip->m_Clients.end())
        return;
    chip->releaseClient(found->second);
    chip->m_Clients.erase(found);
}

long UsbfsChip::answer(gulong request, UMockdevIoctlData *arg, Client &client, int *error)
{
    UsbDeviceHandle &chip = *client.chip;
    switch (request) {
    // Reports no capability bits at all.
    case USBDEVFS_GET_CAPABILITIES:
        if (auto *capabilities = resolved<quint32>(arg)) {
            *capabilities = 0;
            return 0;
        }
        break;
    case USBDEVFS_GETDRIVER:
        if (auto *driver = resolved<usbdevfs_getdriver>(arg)) {
            // 1 means bound and reports "cp210x"; 0 is mapped through NotFound to ENODATA; a
            // negative code passes through with the driver-call errno mapping.
            const int active = chip.kernelDriverActive(int(driver->interface));
            if (active == 1) {
                std::strcpy(driver->driver, "cp210x");
                return 0;
            }
            return ioctlResult(active == 0 ? UsbResult::NotFound : active, error, true);
        }
        break;
    case USBDEVFS_IOCTL:
        if (auto *command = resolved<usbdevfs_ioctl>(arg)) {
            // Of the ioctls wrapped in USBDEVFS_IOCTL, only driver disconnect and connect are
            // handled; any other gets ENOTTY.
            if (command->ioctl_code == int(USBDEVFS_DISCONNECT))
                return ioctlResult(chip.detachKernelDriver(command->ifno), error, true);
            if (command->ioctl_code == int(USBDEVFS_CONNECT))
                return ioctlResult(chip.attachKernelDriver(command->ifno), error, true);
            *error = ENOTTY;
            return -1;
        }
        break;
    case USBDEVFS_CLAIMINTERFACE:
        if (auto *interfaceNumber = resolved<unsigned int>(arg))
            return ioctlResult(chip.claimInterface(int(*interfaceNumber)), error);
        break;
    case USBDEVFS_RELEASEINTERFACE:
        if (auto *interfaceNumber = resolved<unsigned int>(arg))
            return ioctlResult(chip.releaseInterface(int(*interfaceNumber)), error);
        break;
    case USBDEVFS_SUBMITURB:
        // Reap and discard work on the per-client queues that submit fills.
        return submitUrb(arg, client, error);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return reapUrb(arg, client, error);
    case USBDEVFS_DISCARDURB:
        return discardUrb(arg, client, error);
    default:
        *error = ENOTTY;
        return -1;
    }
    *error = EFAULT;
    // Reached only when a case's argument could not be resolved.
    return -1;
}

// Each URB is run against the chip at submit time, then queued as finished, or as in flight when
// the chip timed out.
long UsbfsChip::submitUrb(UMockdevIoctlData *arg, Client &client, int *error)
{
    DataRef urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) {
        *error = EFAULT;
        return -1;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    const int length = urb->buffer_length;
    // The data buffer is resolved through the URB's own buffer pointer, sized by buffer_length.
    const DataRef bufferData = resolve(urbData.get(), offsetof(usbdevfs_urb, buffer), gsize(length));
    if (!bufferData) {
        *error = EFAULT;
        return -1;
    }
    unsigned char *buffer = bufferData->data;
    UsbDeviceHandle &chip = *client.chip;

    int result = UsbResult::Success;
    int moved = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control URB must at least hold its eight-byte setup packet.
        if (length < SetupPacketLength) {
            *error = EINVAL;
            return -1;
        }
        const quint8 requestType = buffer[0];
        const quint8 request = buffer[1];
        const quint16 value = quint16(buffer[2] | buffer[3] << 8);
        const quint16 index = quint16(buffer[4] | buffer[5] << 8);
        // wLength is clamped to the room after the setup packet: wLength 255 in a 12-byte buffer
        // asks for 4.
        const quint16 wanted = quint16(qMin(buffer[6] | buffer[7] << 8, length - SetupPacketLength));
        unsigned char *stage = buffer + SetupPacketLength;
        // The low byte of wValue is the string index; all other control requests go to the chip.
        if (requestType == StandardFromDevice && request == GetDescriptor && value >> 8 == StringDescriptor)
            result = stringDescriptor(chip, quint8(value), stage, wanted);
        else
            result = chip.controlTransfer(requestType, request, value, index, stage, wanted, 0);
        // A failed control transfer reports zero bytes moved, while the error still reaches the
        // status.
        moved = qMax(result, 0);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        result = chip.bulkTransfer(urb->endpoint, buffer, length, &moved, 0);
    } else {
        *error = EINVAL;
        return -1;
    }

    // A device gone from the bus takes no URB at all.
    if (result == UsbResult::NoDevice) {
        *error = ENODEV;
        return -1;
    }
    urb->actual_length = moved;
    if (result == UsbResult::Timeout) {
        // In flight until libusb gives up on it; then it comes back cancelled, with what it moved.
        urb->status = -ENOENT;
        // The queue now owns the URB's reference, dropped either after it is reaped or in
        // releaseClient.
        client.inFlight.append(urbData.release());
    } else {
        // Status uses the negative errno convention of usbfs, so a success with some bytes moved
        // has status 0.
        urb->status = result >= 0 ? 0 : -errnoOf(result);
        client.finished.append(urbData.release());
    }
    return 0;
}

// Only the oldest in-flight URB is tried again, and it goes on after what it already moved:
// buffer_length 64 with actual_length 20 asks for 44 bytes at offset 20.
bool UsbfsChip::retryInFlight(Client &client)
{
    if (client.inFlight.isEmpty())
        return false;
    UMockdevIoctlData *urbData = client.inFlight.first();
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    const DataRef bufferData = resolve(urbData, offsetof(usbdevfs_urb, buffer), gsize(urb->buffer_length));
    if (!bufferData)
        return false;
    int moved = 0;
    const int result = client.chip->bulkTransfer(urb->endpoint, bufferData->data + urb->actual_length,
                                                 urb->buffer_length - urb->actual_length, &moved, 0);
    urb->actual_length += moved;
    // Still timing out: it stays in flight, keeping the bytes just added.
    if (result == UsbResult::Timeout)
        return false;
    urb->status = result >= 0 ? 0 : -errnoOf(result);
    client.finished.append(client.inFlight.takeFirst());
    return true;
}

long UsbfsChip::reapUrb(UMockdevIoctlData *arg, Client &client, int *error)
{
    // Both reap ioctls answer at once; with nothing finished and no in-flight URB finishing now,
    // EAGAIN.
    if (client.finished.isEmpty() && !retryInFlight(client)) {
        *error = EAGAIN;
        return -1;
    }
    const DataRef pointer = resolve(arg, 0, sizeof(void *));
    if (!pointer) {
        *error = EFAULT;
        return -1;
    }
    // Held until the reply has gone out with it.
    UMockdevIoctlData *urbData = client.finished.takeFirst();
    // The caller's pointer is set to the finished URB, the oldest first.
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, urbData);
    m_HandedBack.append(urbData);
    return 0;
}

long UsbfsChip::discardUrb(UMockdevIoctlData *arg, Client &client, int *error)
{
    gulong address = 0;
    // The argument carries the client-side address of the URB to cancel; at most sizeof address
    // bytes are read.
    std::memcpy(&address, arg->data, qMin(sizeof address, size_t(arg->data_len)));
    for (int i = 0; i < client.inFlight.size(); ++i) {
        if (client.inFlight.at(i)->client_addr == address) {
            // Found in flight: moved to finished with the cancelled status set at submit, so a
            // later reap returns it.
            client.finished.append(client.inFlight.takeAt(i));
            return 0;
        }
    }
    // Already finished: too late to cancel.
    *error = EINVAL;
    return -1;
}

// Called with m_Lock held; drops every queued URB's reference, and resetting the chip handle
// closes this client's handle of the chip.
void UsbfsChip::releaseClient(Client &client)
{
    for (UMockdevIoctlData *urb : client.finished + client.inFlight)
        g_object_unref(urb);
    client.finished.clear();
    client.inFlight.clear();
    client.chip.reset();
}
