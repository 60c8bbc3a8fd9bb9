// A simulated CP210x behind the kernel's usbfs interface: it answers the ioctls that libusb makes on a
// device node that umockdev fakes, with the simulated chip of the usb-sim back end. So the real libusb
// side of the `usb` back end (kernel driver, claiming, control and bulk transfers, timeouts) meets a chip.
#pragma once

#include "cp210x/UsbDevice.h"

#include <QList>
#include <QMutex>
#include <map>
#include <memory>
#include <umockdev.h>

// What usbfs does is modelled as far as libusb needs it: each open of the node is a handle of the chip;
// a URB is carried out when it is submitted and handed back by the next reap; a bulk transfer that the
// chip leaves waiting (it timed out) stays in flight: each reap that finds nothing finished asks the chip
// again for the oldest one, so that a transfer without time-out ends when the chip has data (or is gone),
// and a discard ends it as cancelled with what it moved, as the kernel does.
class UsbfsChip
{
public:
    // Answers the ioctls on devnode of the test bed with `device`, which must outlive this object.
    UsbfsChip(UMockdevTestbed *testbed, const char *devnode, UsbDevice &device);
    ~UsbfsChip();
    UsbfsChip(const UsbfsChip &) = delete;
    UsbfsChip &operator=(const UsbfsChip &) = delete;

    bool attached() const { return m_Attached; }

private:
    struct Client
    {
        std::unique_ptr<UsbDeviceHandle> chip;
        // Each URB holds a reference of ours until it is reaped or the client goes.
        QList<UMockdevIoctlData *> finished; // URBs to reap, oldest first
        QList<UMockdevIoctlData *> inFlight; // URBs the chip keeps waiting, oldest first
    };

    static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void onVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);

    // The ioctl's result and errno.
    long answer(gulong request, UMockdevIoctlData *arg, Client &client, int *error);
    long submitUrb(UMockdevIoctlData *arg, Client &client, int *error);
    long reapUrb(UMockdevIoctlData *arg, Client &client, int *error);
    long discardUrb(UMockdevIoctlData *arg, Client &client, int *error);
    // Asks the chip again for the oldest bulk URB in flight; true when it has finished.
    bool retryInFlight(Client &client);
    void releaseClient(Client &client);

    UMockdevTestbed *m_Testbed;
    QByteArray m_Devnode;
    UsbDevice &m_Device;
    UMockdevIoctlBase *m_Handler;
    bool m_Attached = false;
    // The handler runs in umockdev's own thread; the lock keeps the clients whole for the destructor.
    QMutex m_Lock;
    std::map<UMockdevIoctlClient *, Client> m_Clients;
    QList<UMockdevIoctlData *> m_HandedBack; // reaped URBs, until the reply is out
};
