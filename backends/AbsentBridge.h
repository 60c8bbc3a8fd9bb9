// What a process gets for a back end it does not know: a bus without devices.
#pragma once

#include "usb/bridge/BridgeLibrary.h"

// Every query answers as if the bus were empty and every handle call as if the handle were stale,
// so a caller that checks statuses never reaches a device.
class AbsentBridge final : public BridgeLibrary
{
public:
    Bridge::Status getNumDevices(quint32 *numDevices) override
    {
        // A null count pointer is accepted; the status alone still says nothing is there.
        if (numDevices)
            *numDevices = 0;
        return Bridge::DeviceNotFound;
    }
    Bridge::Status getProductString(quint32, char *, quint32) override { return Bridge::DeviceNotFound; }
    // Since open never hands out a handle, close, read, write and the line settings below can only
    // be given handles from elsewhere, and they refuse them all with InvalidHandle.
    Bridge::Status open(quint32, Bridge::Handle *) override { return Bridge::DeviceNotFound; }
    Bridge::Status close(Bridge::Handle) override { return Bridge::InvalidHandle; }
    Bridge::Status read(Bridge::Handle, void *, quint32, quint32 *, void *) override
    {
        return Bridge::InvalidHandle;
    }
    Bridge::Status write(Bridge::Handle, const void *, quint32, quint32 *, void *) override
    {
        return Bridge::InvalidHandle;
    }
    Bridge::Status checkRxQueue(Bridge::Handle, quint32 *, quint32 *) override
    {
        return Bridge::InvalidHandle;
    }
    Bridge::Status flushBuffers(Bridge::Handle, quint8, quint8) override { return Bridge::InvalidHandle; }
    Bridge::Status setBaudRate(Bridge::Handle, quint32) override { return Bridge::InvalidHandle; }
    Bridge::Status setLineControl(Bridge::Handle, quint16) override { return Bridge::InvalidHandle; }
    Bridge::Status writeLatch(Bridge::Handle, quint8, quint8) override { return Bridge::InvalidHandle; }
};
