// The CP210x's answers to control and bulk transfers, in front of a virtual board's UART and latch.
#pragma once

#include "sim/SimulatedUsbPort.h"

#include <QtGlobal>

class VirtualDevice;

// Stateless: the port holds the chip's USB state and its part, the device its UART, queues and latch. The
// device's bridge buffer (the part's receive buffer) is where received bytes wait until the host takes
// them in 64-byte packets; what overflows it the device drops and counts. Results are UsbResult codes or
// byte counts.
class SimulatedCp210xChip
{
public:
    // Decodes the request and acts on it; a request the chip does not know, or one it refuses (a line
    // control word that names no frame, a rate out of range, UART requests while the UART is off, a latch
    // write on a part without GPIO), stalls (UsbResult::Pipe).
    static int control(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs, quint8 requestType,
                       quint8 request, quint16 value, quint16 index, unsigned char *data, quint16 length);
    // On the part's endpoints only. Bulk IN sends what the receive buffer holds in packets of 64 bytes: a
    // host asking for a length that is no packet multiple and less than waiting overflows; a transfer that
    // ends on a full packet waits for more and times out with what it got. Bulk OUT puts the bytes on the
    // UART. A halted endpoint stalls every transfer (UsbResult::Pipe) until its halt is cleared.
    static int bulk(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs, quint8 endpoint,
                    unsigned char *data, int length, int *transferred);
};
