// The seam, part two: an opened USB device and the few calls the CP210x back end makes on it.
#pragma once

#include "cp210x/UsbTransfer.h"

#include <QVector>
#include <QtGlobal>
#include <memory>

// One endpoint of an interface as its descriptor gives it.
struct UsbEndpoint
{
    quint8 address = 0;    // bit 7 set for IN
    quint8 attributes = 0; // bits 1:0 the transfer type, 2 for bulk
    quint16 maxPacketSize = 0;
};

// Every call returns a UsbResult code (or, where noted, a byte count). Calls on one handle come from
// one thread at a time. Destroying the handle closes the device.
class UsbDeviceHandle
{
public:
    virtual ~UsbDeviceHandle() = default;

    // The string descriptor as ASCII, without a NUL: its length, or a UsbResult code.
    virtual int stringDescriptorAscii(quint8 index, unsigned char *text, int length) = 0;

    // 1 while a kernel driver holds the interface, 0 when none does, or a UsbResult code.
    virtual int kernelDriverActive(int interfaceNumber) = 0;
    virtual int detachKernelDriver(int interfaceNumber) = 0;
    virtual int attachKernelDriver(int interfaceNumber) = 0;
    virtual int claimInterface(int interfaceNumber) = 0;
    virtual int releaseInterface(int interfaceNumber) = 0;

    // Bytes moved in the data stage, or a UsbResult code.
    virtual int controlTransfer(quint8 requestType, quint8 request, quint16 value, quint16 index,
                                unsigned char *data, quint16 length, unsigned int timeoutMs) = 0;
    // A UsbResult code; *transferred holds the bytes moved also when the transfer failed part-way
    // (a timeout after some packets, say).
    virtual int bulkTransfer(quint8 endpoint, unsigned char *data, int length, int *transferred,
                             unsigned int timeoutMs) = 0;

    // Clears a halt (a STALL) of the endpoint, on the device and in the host's state of it; the device
    // keeps an endpoint halted until this is done, or it is plugged in again.
    virtual int clearHalt(quint8 endpoint) = 0;

    // The endpoints of the interface's first alternate setting in the active configuration: a UsbResult
    // code (NotFound when the configuration has no such interface).
    virtual int interfaceEndpoints(int interfaceNumber, QVector<UsbEndpoint> *endpoints) = 0;
    // A transfer of `length` bytes from the bulk IN endpoint, not yet submitted. The handle must outlive it.
    virtual std::unique_ptr<UsbTransfer> bulkInTransfer(quint8 endpoint, int length,
                                                        UsbTransfer::Completion done) = 0;
};
