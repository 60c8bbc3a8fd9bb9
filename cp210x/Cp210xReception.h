// Reception of an opened CP210x that never waits for the worker: bulk IN transfers kept submitted, their
// bytes gathered in a host-side buffer that the queue check and the read answer from.
#pragma once

#include "cp210x/UsbDeviceHandle.h"
#include "usb/bridge/HostReceiveBuffer.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>
#include <memory>
#include <vector>

// As the kernel's driver does, each transfer asks for one packet, and several are queued, so a packet is
// handed over as soon as it arrives. Completions come on the bus's event thread; everything else from
// the one thread that calls on the handle. What does not fit into the host buffer is dropped, counted,
// and told in one error line when the worker next looks. A STALL halts the endpoint until the host clears
// it: the stalled transfers wait, and the worker's next look clears the halt (a control request, which the
// event thread must not wait for) and submits them again. Destroying the reception cancels every transfer
// and waits until all have come back, so no completion runs after that.
class Cp210xReception
{
public:
    static constexpr int HostBufferSize = HostReceiveBuffer::Capacity;
    static constexpr int Transfers = 32;
    // Failed transfers in a row after which the device counts as lost.
    static constexpr int ErrorsInARowLimit = 8;
    // Halts cleared without a byte received in between, after which the device counts as lost.
    static constexpr int HaltsInARowLimit = 8;

    Cp210xReception(UsbDeviceHandle &handle, quint8 endpoint, int packetSize, const QString &deviceName);
    ~Cp210xReception();
    Cp210xReception(const Cp210xReception &) = delete;
    Cp210xReception &operator=(const Cp210xReception &) = delete;

    // A UsbResult code: every transfer submitted, or none left in flight.
    int start();
    // True once a transfer found the device gone, or too many failed in a row.
    bool isLost();
    // These two clear a halt of the endpoint first; they come from the thread that calls on the handle.
    quint32 available();
    // Sleeps until the host buffer holds a byte, the device is lost or timeoutUs have passed.
    void awaitData(quint32 timeoutUs);
    quint32 take(quint8 *buffer, quint32 wanted);
    void clear();

private:
    void completed(size_t index, int result, const unsigned char *data, int transferred);
    void resumeAfterHalt();
    void reportDropped();
    void stop();

    UsbDeviceHandle &m_Handle;
    const quint8 m_Endpoint;
    const QString m_DeviceName;
    QMutex m_Lock;
    QWaitCondition m_AllBack;
    QWaitCondition m_Arrived;
    std::vector<std::unique_ptr<UsbTransfer>> m_Transfers;
    HostReceiveBuffer m_Buffer;
    int m_InFlight = 0;
    bool m_Stopping = false;
    bool m_Lost = false;
    int m_ErrorsInARow = 0;
    // Transfers that stalled, waiting for the halt to be cleared.
    std::vector<size_t> m_Stalled;
    int m_HaltsInARow = 0;
    quint64 m_Dropped = 0;
};
