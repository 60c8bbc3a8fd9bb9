// The USB side of one simulated CP210x: where it sits on the bus, what it answers, and its state.
#pragma once

#include "sim/SimulatedControlRequest.h"
#include "sim/SimulatedCp210xParts.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

struct SimulatedUsbPort
{
    // Set by tests.
    quint8 busNumber = 1;
    QVector<quint8> portPath;
    quint16 vendorId = 0;
    quint16 productId = 0;
    const SimulatedCp210xPart *part = nullptr;
    bool accessDenied = false;
    bool serialStringPresent = true;
    // Whether interface 0 shows its bulk endpoints (a device that only claims to be a CP210x has none).
    bool bulkEndpoints = true;
    // The next control requests that get no answer in time, and bulk IN transfers that fail (as on a
    // noisy cable).
    int controlTimeouts = 0;
    int bulkInFailures = 0;
    // The next submits of an asynchronous transfer that are refused (as by a host controller out of room).
    int refusedSubmits = 0;
    // The next transfer on this endpoint, once transfersBeforeUnplug more have gone through, pulls the
    // board off the bus part-way (0: none).
    quint8 unplugAtEndpoint = 0;
    int transfersBeforeUnplug = 0;
    // Endpoints that answer every transfer with a STALL until the host clears the halt (or a plug-in).
    QVector<quint8> haltedEndpoints;
    int haltsCleared = 0; // by any program, in this plug-in

    // Follow the board's plug-ins: each one starts with the kernel's serial driver bound, the interface
    // free and the UART disabled, at a new bus address.
    quint32 plugSession = 0;
    quint8 deviceAddress = 0;
    bool kernelDriverBound = false;
    // The node of the tty the kernel's driver makes of the interface while it is bound; set by tests to a
    // pseudo-terminal that stands in for /dev/ttyUSBn. Kept across plug-ins.
    QString ttyNode;
    quint64 claimedBy = 0; // the handle holding the interface, 0 for none
    bool uartEnabled = false;
    // GET_FLOW's reply and what SET_FLOW wrote; a previous program's setting stays across plug-ins.
    QByteArray flow = QByteArray(SimulatedCp210xRequests::FlowLength, '\0');
    int opens = 0; // of this plug-in, by any program
    // The modem lines as the host last wrote them (SET_MHS), released at each plug-in.
    bool rts = false;
    bool dtr = false;
    bool breakOn = false;
    QByteArray specialChars = QByteArray(SimulatedCp210xRequests::SpecialCharsLength, '\0');
    // EMBED_EVENTS: the escape character the chip puts before events and before that character in the
    // data, 0 while events are off (as after the UART is disabled).
    quint8 eventEscape = 0;
    QVector<SimulatedControlRequest> requests; // the newest, VirtualDevice::CallRecordLimit at least
};
