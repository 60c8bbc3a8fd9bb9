// The CP210x control requests the back end sends, each one call on an opened device.
#pragma once

#include "cp210x/UsbDeviceHandle.h"

#include <QtGlobal>

// Each returns a UsbResult code (0 on success). A chip answers at once, but a busy one may take a while;
// the kernel's driver allows the same time.
namespace Cp210xRequests {

constexpr unsigned int ControlTimeoutMs = 5000;

int enableUart(UsbDeviceHandle &handle, bool enable);
int setBaudRate(UsbDeviceHandle &handle, quint32 baudRate);
int setLineControl(UsbDeviceHandle &handle, quint16 lineControl);
int purge(UsbDeviceHandle &handle, bool transmit, bool receive);
int writeLatch(UsbDeviceHandle &handle, quint8 mask, quint8 value);
int partNumber(UsbDeviceHandle &handle, quint8 *number);
// Switches off the flow controls that hold the UART back (CTS handshake, auto XON/XOFF, RTS flow control)
// and keeps every other setting; *changed tells whether one was on.
int switchOffFlowControl(UsbDeviceHandle &handle, bool *changed);

} // namespace Cp210xRequests
