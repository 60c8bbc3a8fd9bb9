// The USB side of one simulated CP210x: where it sits on the bus, what it answers, and its state.
#pragma once

#include "sim/SimulatedControlRequest.h"

#include <QVector>
#include <QtGlobal>

struct SimulatedUsbPort
{
    // Set by tests.
    quint8 busNumber = 1;
    QVector<quint8> portPath;
    quint16 vendorId = 0;
    quint16 productId = 0;
    bool accessDenied = false;
    bool serialStringPresent = true;
    // The next transfer on this endpoint pulls the board off the bus part-way (0: none).
    quint8 unplugAtEndpoint = 0;

    // Follow the board's plug-ins: each one starts with the kernel's serial driver bound, the interface
    // free and the UART disabled, at a new bus address.
    quint32 plugSession = 0;
    quint8 deviceAddress = 0;
    bool kernelDriverBound = false;
    quint64 claimedBy = 0; // the handle holding the interface, 0 for none
    bool uartEnabled = false;
    QVector<SimulatedControlRequest> requests; // the newest, VirtualDevice::CallRecordLimit at least
};
