// The `siusbxp` back end: the bridge library over the vendor's USBXpress library, loaded at run time.
#pragma once

#include "siusbxp/SiUsbXpApi.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QHash>
#include <QMutex>
#include <memory>

// Passes each operation to the library and its status back unchanged, keeping the hardware contract
// where the library's own behaviour differs from it:
// - the program's handles are numbers of this bridge, mapped to the library's; a handle not open here is
//   InvalidHandle without reaching the library, which need not survive a stale one;
// - read asks the library only for what its receive queue reports, so it never waits for bytes to come;
// - a product string reaches the caller NUL-terminated within ProductStringSize, whatever the library
//   left in its buffer;
// - an open that reports success without a handle is a failed open (DeviceNotFound), with an error line;
// - arguments the contract refuses (null pointers, overlapped I/O, lengths, rates and latch bits out of
//   range) are refused here with the library's own status values.
// What the library keeps to itself is not told: why an open failed, bytes its driver dropped. Safe to
// call from several threads; calls on one handle must come one at a time (the program's bridge layer sees
// to that).
class SiUsbXpBridge final : public BridgeLibrary
{
public:
    SiUsbXpBridge(const SiUsbXp::Functions &functions, std::shared_ptr<void> module);
    // Closes the handles still open, so the library's driver lets the devices go.
    ~SiUsbXpBridge() override;
    SiUsbXpBridge(const SiUsbXpBridge &) = delete;
    SiUsbXpBridge &operator=(const SiUsbXpBridge &) = delete;

    Bridge::Status getNumDevices(quint32 *numDevices) override;
    Bridge::Status getProductString(quint32 deviceNum, char *productString, quint32 options) override;
    Bridge::Status open(quint32 deviceNum, Bridge::Handle *handle) override;
    Bridge::Status close(Bridge::Handle handle) override;
    Bridge::Status read(Bridge::Handle handle, void *buffer, quint32 bytesToRead, quint32 *bytesReturned,
                        void *overlapped) override;
    Bridge::Status write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                         quint32 *bytesWritten, void *overlapped) override;
    Bridge::Status checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                quint32 *queueStatus) override;
    Bridge::Status flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive) override;
    Bridge::Status setBaudRate(Bridge::Handle handle, quint32 baudRate) override;
    Bridge::Status setLineControl(Bridge::Handle handle, quint16 lineControl) override;
    Bridge::Status writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch) override;

private:
    // The library's handle for one of this bridge's, or null when that is not open.
    HANDLE libraryHandle(Bridge::Handle handle) const;

    const SiUsbXp::Functions m_Functions;
    const std::shared_ptr<void> m_Module;
    mutable QMutex m_Lock;
    QHash<Bridge::Handle, HANDLE> m_Handles;
    // Never reused, so a handle closed long ago cannot name a device opened since.
    Bridge::Handle m_NextHandle = 1;
};
