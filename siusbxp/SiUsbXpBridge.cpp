// The bridge library's operations passed to the USBXpress library's, with the contract kept around them.
#include "siusbxp/SiUsbXpBridge.h"

#include <QMutexLocker>
#include <algorithm>
#include <cstring>

// The shared module keeps the DLL loaded for as long as this bridge lives, so the function
// pointers in m_Functions stay callable.
SiUsbXpBridge::SiUsbXpBridge(const SiUsbXp::Functions &functions, std::shared_ptr<void> module)
    : m_Functions(functions), m_Module(std::move(module))
{
}

SiUsbXpBridge::~SiUsbXpBridge()
{
    // Members are destroyed after this body runs, so m_Module still holds the library while these
    // closes go out. Their statuses are ignored.
    for (HANDLE handle : qAsConst(m_Handles))
        m_Functions.close(handle);
}

HANDLE SiUsbXpBridge::libraryHandle(Bridge::Handle handle) const
{
    QMutexLocker locker(&m_Lock);
    // The lock is held only for the lookup, so slow library calls on one handle do not block calls
    // on the others. A handle that is not open gives nullptr.
    return m_Handles.value(handle, nullptr);
}

Bridge::Status SiUsbXpBridge::getNumDevices(quint32 *numDevices)
{
    if (!numDevices)
        return Bridge::InvalidParameter;
    DWORD count = 0;
    const Bridge::Status status = m_Functions.getNumDevices(&count);
    *numDevices = status == Bridge::Success ? quint32(count) : 0;
    return status;
}

Bridge::Status SiUsbXpBridge::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    // Options above Bridge::ProductPid are refused before the library is asked.
    if (!productString || options > Bridge::ProductPid)
        return Bridge::InvalidParameter;
    // One byte beyond the library's buffer stays NUL, so a text that fills the buffer still ends.
    char text[SiUsbXp::ProductStringBufferSize + 1] = {};
    const Bridge::Status status = m_Functions.getProductString(DWORD(deviceNum), text, DWORD(options));
    // At most ProductStringSize - 1 bytes are copied, so the NUL always fits; the caller's buffer
    // must hold ProductStringSize bytes. After a failed call the caller gets an empty string.
    const size_t length = status == Bridge::Success ? qstrnlen(text, Bridge::ProductStringSize - 1) : 0;
    std::memcpy(productString, text, length);
    productString[length] = '\0';
    return status;
}

Bridge::Status SiUsbXpBridge::open(quint32 deviceNum, Bridge::Handle *handle)
{
    if (!handle)
        return Bridge::InvalidParameter;
    HANDLE opened = nullptr;
    const Bridge::Status status = m_Functions.open(DWORD(deviceNum), &opened);
    if (status != Bridge::Success)
        return status;
    // INVALID_HANDLE_VALUE is checked as well as null, because either one would be stored and
    // later passed to the library as a device.
    if (!opened || opened == INVALID_HANDLE_VALUE) {
        qCritical("SiUSBXp.dll: SI_Open of device %u reported success without a handle; the device is "
                  "taken as not opened",
                  deviceNum);
        return Bridge::DeviceNotFound;
    }
    QMutexLocker locker(&m_Lock);
    *handle = m_NextHandle++;
    m_Handles.insert(*handle, opened);
    return Bridge::Success;
}

Bridge::Status SiUsbXpBridge::close(Bridge::Handle handle)
{
    HANDLE closing = nullptr;
    {
        QMutexLocker locker(&m_Lock);
        // take removes the entry and gives nullptr for an unknown handle, so a second close of one
        // handle returns InvalidHandle without reaching the library.
        closing = m_Handles.take(handle);
    }
    // Gone from the table whatever the library answers: its handle is not to be used after a close.
    return closing ? m_Functions.close(closing) : Bridge::InvalidHandle;
}

Bridge::Status SiUsbXpBridge::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                                   quint32 *bytesReturned, void *overlapped)
{
    Bridge::Status status =
        Bridge::transferArguments(buffer, bytesReturned, bytesToRead, Bridge::MaxReadLength, overlapped);
    if (status != Bridge::Success)
        return status;
    *bytesReturned = 0;
    HANDLE device = libraryHandle(handle);
    if (!device)
        return Bridge::InvalidHandle;
    // The library's read waits for all bytes asked for; asked only for those queued, it has them.
    DWORD queued = 0;
    DWORD queueStatus = 0;
    status = m_Functions.checkRxQueue(device, &queued, &queueStatus);
    // With 10 bytes queued and 64 asked for, 10 are read; with 100 queued, 64 are read. With
    // nothing queued, Success comes back with 0 bytes and the library's read is never called.
    const DWORD wanted = std::min<DWORD>(queued, bytesToRead);
    if (status != Bridge::Success || wanted == 0)
        return status;
    DWORD got = 0;
    status = m_Functions.read(device, buffer, wanted, &got, nullptr);
    *bytesReturned = std::min<DWORD>(got, wanted);
    return status;
}

Bridge::Status SiUsbXpBridge::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                    quint32 *bytesWritten, void *overlapped)
{
    Bridge::Status status =
        Bridge::transferArguments(buffer, bytesWritten, bytesToWrite, Bridge::MaxWriteLength, overlapped);
    if (status != Bridge::Success)
        return status;
    *bytesWritten = 0;
    HANDLE device = libraryHandle(handle);
    if (!device)
        return Bridge::InvalidHandle;
    DWORD written = 0;
    // The library's parameter is not const, but it only reads the bytes.
    status = m_Functions.write(device, const_cast<void *>(buffer), bytesToWrite, &written, nullptr);
    *bytesWritten = std::min<DWORD>(written, bytesToWrite);
    return status;
}

Bridge::Status SiUsbXpBridge::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                           quint32 *queueStatus)
{
    if (!numBytesInQueue || !queueStatus)
        return Bridge::InvalidParameter;
    *numBytesInQueue = 0;
    *queueStatus = 0;
    HANDLE device = libraryHandle(handle);
    if (!device)
        return Bridge::InvalidHandle;
    DWORD queued = 0;
    // This is the library's queue status word, kept apart from result, which is the call's own
    // status.
    DWORD status = 0;
    const Bridge::Status result = m_Functions.checkRxQueue(device, &queued, &status);
    if (result == Bridge::Success) {
        *numBytesInQueue = queued;
        *queueStatus = status;
    }
    return result;
}

Bridge::Status SiUsbXpBridge::flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive)
{
    HANDLE device = libraryHandle(handle);
    return device ? m_Functions.flushBuffers(device, flushTransmit, flushReceive) : Bridge::InvalidHandle;
}

Bridge::Status SiUsbXpBridge::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    HANDLE device = libraryHandle(handle);
    if (!device)
        return Bridge::InvalidHandle;
    // The handle is checked first, so an unknown handle is reported as InvalidHandle even when the
    // rate is out of range as well.
    const Bridge::Status status = Bridge::baudRateArgument(baudRate);
    return status == Bridge::Success ? m_Functions.setBaudRate(device, baudRate) : status;
}

Bridge::Status SiUsbXpBridge::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    HANDLE device = libraryHandle(handle);
    return device ? m_Functions.setLineControl(device, lineControl) : Bridge::InvalidHandle;
}

Bridge::Status SiUsbXpBridge::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    HANDLE device = libraryHandle(handle);
    if (!device)
        return Bridge::InvalidHandle;
    // As with the baud rate, a closed handle takes precedence over refused latch bits.
    const Bridge::Status status = Bridge::latchArguments(mask, latch);
    return status == Bridge::Success ? m_Functions.writeLatch(device, mask, latch) : status;
}
