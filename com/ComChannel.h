// One opened COM port as the `com` back end uses it: the Win32 port in the program, a stand-in in tests.
#pragma once

#include "serial/ModemLines.h"
#include "usb/bridge/BridgeDefs.h"

// Calls come from one thread at a time (the bridge layer serialises them per handle), but for
// awaitInput, which may run beside a modem-line change. Once a call or the port's reading has found the
// port gone (unplugged), isGone() tells so and the back end answers every later call with DeviceIoFailed.
// modemLines() fails where the port has no modem lines to drive. Destroying the channel lets queued
// output leave for a bounded time and lets the port go, leaving the lines where they are.
class ComChannel : public ModemLines
{
public:
    virtual bool isGone() const = 0;
    virtual Bridge::Status receiveQueue(quint32 *length) = 0;
    virtual Bridge::Status awaitInput(quint32 timeoutUs) = 0;
    virtual Bridge::Status read(quint8 *buffer, quint32 wanted, quint32 *received) = 0;
    // Waits for the bytes to leave no longer than their wire time twice over plus 200 ms.
    virtual Bridge::Status write(const quint8 *bytes, quint32 length, quint32 *written) = 0;
    virtual Bridge::Status flush(bool transmit, bool receive) = 0;
    virtual Bridge::Status setBaudRate(quint32 baudRate) = 0;
    virtual Bridge::Status setLineControl(quint16 lineControl) = 0;
};
