// The CP210x control requests the back end sends, each one call on an opened device.
#pragma once

#include "cp210x/UsbDeviceHandle.h"

#include <QtGlobal>

// Each returns a UsbResult code (0 on success). A chip answers these at once, so they wait at most
// ControlTimeoutMs.
namespace Cp210xRequests {

constexpr unsigned int ControlTimeoutMs = 100;

int enableUart(UsbDeviceHandle &handle, bool enable);
int setBaudRate(UsbDeviceHandle &handle, quint32 baudRate);
int setLineControl(UsbDeviceHandle &handle, quint16 lineControl);
int purge(UsbDeviceHandle &handle, bool transmit, bool receive);
int writeLatch(UsbDeviceHandle &handle, quint8 mask, quint8 value);
// The number of bytes waiting in the chip's receive buffer.
int receiveQueueLength(UsbDeviceHandle &handle, quint32 *length);

} // namespace Cp210xRequests
