// Connection and byte transport of the device worker: open, close, queue check, read, write, flush.
#include "usb/KZ_SI_USBXpressDev.h"

#include "app/log/Log.h"
#include "usb/bridge/BridgeStatusName.h"

#include <QMutexLocker>

namespace {

constexpr quint32 ReadChunk = ByteRing::Size;

} // namespace

qint16 KZ_SI_USBXpressDev::openDevice(quint16 ListPosition)
{
    QString serialNumber;
    {
        QMutexLocker list(&m_DeviceListLock);
        if (ListPosition >= m_DeviceList.size()) {
            LogError("KZ_SI_USBXpressDev::openDevice", "Device to Open not exist");
            return -1;
        }
        serialNumber = m_DeviceList.at(ListPosition).SerialNumber;
    }
    return openDeviceBySerial(serialNumber);
}

qint16 KZ_SI_USBXpressDev::openDeviceBySerial(const QString &SerialNumber)
{
    const char *tag = "KZ_SI_USBXpressDev::openDevice";
    QMutexLocker connection(&m_ConnectionLock);
    m_LastOpenFailure = Bridge::OpenFailure::Busy;
    if (m_DeviceOpen) {
        LogError(tag, "Device already open");
        return -1;
    }
    // An update whose board was closed ends on the loop's next pass; a board opened before that would
    // be handed to it and written in the middle of its conversation.
    if (m_FirmwareUpdate.isActive()) {
        LogError(tag, "Firmware update still running");
        return -1;
    }
    // The list's device number is that of the last refresh; a board that came or went since has moved
    // the numbers, and it may name another board by now. The board is opened by its serial number.
    quint16 number = 0;
    m_LastOpenFailure = Bridge::OpenFailure::Gone;
    m_LastOpenHolder.clear();
    if (!locateBoard(tag, SerialNumber, &number))
        return -1;
    Bridge::Handle handle = Bridge::NoHandle;
    Bridge::Status status = m_Library.open(number, &handle);
    if (Bridge::isOneOf(status,
                        {Bridge::InvalidParameter, Bridge::GlobalDataError, Bridge::DeviceNotFound})) {
        LogError(tag, "%s", bridgeStatusName(status));
        m_LastOpenFailure = m_Library.lastOpenFailure();
        m_LastOpenHolder = m_Library.lastOpenHolder();
        return -1;
    }
    // A board that came or went between the look-up and the open has given the number to another board.
    quint16 numberAfterOpen = 0;
    if (!locateBoard(tag, SerialNumber, &numberAfterOpen) || numberAfterOpen != number) {
        LogError(tag, "Device with serial number %s moved while it was opened", qUtf8Printable(SerialNumber));
        m_Library.close(handle);
        return -1;
    }
    m_LastOpenFailure = Bridge::OpenFailure::BusError;
    status = m_Library.setBaudRate(handle, Bridge::BoardBaudRate);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::InvalidParameter, Bridge::DeviceIoFailed,
                                 Bridge::InvalidBaudRate})) {
        LogError(tag, "%s", bridgeStatusName(status));
        // A half-opened board is released, so that the next attempt can open it again.
        m_Library.close(handle);
        return -1;
    }
    status = m_Library.setLineControl(handle, Bridge::LineControl8N1);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::InvalidParameter, Bridge::DeviceIoFailed})) {
        LogError(tag, "%s", bridgeStatusName(status));
        m_Library.close(handle);
        return -1;
    }
    m_LastOpenFailure = Bridge::OpenFailure::Unknown;
    m_hDevice = handle;
    m_OpenSerialNumber = SerialNumber;
    m_DeviceOpen = true;
    return 1;
}

qint16 KZ_SI_USBXpressDev::closeDev(bool EmitClosedSignal)
{
    bool closed = false;
    qint16 result;
    {
        QMutexLocker connection(&m_ConnectionLock);
        result = closeLocked(&closed);
    }
    // Emitted outside the lock: a directly connected receiver may call back into the worker.
    if (closed && EmitClosedSignal)
        emit SIGNAL_connectionClosed();
    return result;
}

qint16 KZ_SI_USBXpressDev::closeLocked(bool *closed)
{
    const char *tag = "KZ_SI_USBXpressDev::closeDev";
    if (!m_DeviceOpen) {
        LogError(tag, "Device not open");
        return -1;
    }
    const Bridge::Status status = m_Library.close(m_hDevice);
    if (status == Bridge::Success) {
        m_DeviceOpen = false;
        m_hDevice = Bridge::NoHandle;
        m_OpenSerialNumber.clear();
        *closed = true;
        return 1;
    }
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::GlobalDataError, Bridge::SystemErrorCode,
                                 Bridge::DeviceNotFound})) {
        LogError(tag, "%s", bridgeStatusName(status));
        return -1;
    }
    // Any other status counts as closed for the caller, while the board stays marked open.
    *closed = true;
    return 1;
}

void KZ_SI_USBXpressDev::closeLostBoardLocked()
{
    // The handle stays dead even when the board is back on the bus, so the connection is given up
    // whatever the close reports; the list is refreshed at once and announced, changed or not, so that
    // the window opens the board again when it is there.
    const Bridge::Status status = m_Library.close(m_hDevice);
    if (status != Bridge::Success)
        LogError("KZ_SI_USBXpressDev::closeDev", "%s", bridgeStatusName(status));
    m_DeviceOpen = false;
    m_hDevice = Bridge::NoHandle;
    m_OpenSerialNumber.clear();
    m_DeviceListChanged = true;
    m_EnumCountdown = 0;
}

bool KZ_SI_USBXpressDev::receiveFromBoard()
{
    qint16 waiting = 0;
    bool lost = false;
    {
        // A close never falls between the queue check and the read.
        QMutexLocker connection(&m_ConnectionLock);
        if (!m_DeviceOpen)
            return false;
        m_BusError = false;
        waiting = BytesAvailable();
        if (waiting > 0)
            ReadData(quint16(waiting));
        // A bus error means the board left the bus, for good or to come back with a new handle; left
        // open, the dead handle would fail on every pass.
        if (m_BusError) {
            closeLostBoardLocked();
            lost = true;
        }
    }
    if (lost)
        emit SIGNAL_connectionClosed();
    return waiting > 0;
}

bool KZ_SI_USBXpressDev::isOpen()
{
    return m_DeviceOpen;
}

qint16 KZ_SI_USBXpressDev::BytesAvailable()
{
    const char *tag = "KZ_SI_USBXpressDev::BytesAvailable";
    quint32 inQueue = 0;
    quint32 queueStatus = 0;
    const Bridge::Status status = m_Library.checkRxQueue(m_hDevice, &inQueue, &queueStatus);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::InvalidParameter, Bridge::DeviceIoFailed})) {
        LogError(tag, "%s", bridgeStatusName(status));
        m_BusError = status == Bridge::DeviceIoFailed;
        return -1;
    }
    if (status != Bridge::Success)
        LogError(tag, "SI Unkown Error %d", status);
    // One pass reads at most a ring's worth; a longer queue waits for the next pass. Passing the raw
    // count on would turn queues of 32 KiB and more into negative or short numbers.
    return qint16(qMin(inQueue, ReadChunk));
}

int KZ_SI_USBXpressDev::ReadData(quint16 Count)
{
    if (!m_DeviceOpen || Count == 0)
        return 0;
    // Only what the ring can hold without overwriting unread bytes; the rest stays queued in the bridge.
    const quint32 wanted = qMin<quint32>(qMin<quint32>(Count, ReadChunk), m_RxRing.freeSpace());
    if (wanted == 0)
        return 0;
    quint8 buffer[ReadChunk];
    quint32 received = 0;
    const Bridge::Status status = m_Library.read(m_hDevice, buffer, wanted, &received, nullptr);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::ReadError, Bridge::InvalidParameter,
                                 Bridge::InvalidRequestLength, Bridge::DeviceIoFailed,
                                 Bridge::SystemErrorCode, Bridge::ReadTimedOut, Bridge::IoPending})) {
        LogError("KZ_SI_USBXpressDev::ReadData", "%s", bridgeStatusName(status));
        m_BusError = status == Bridge::DeviceIoFailed;
        return -1;
    }
    received = qMin(received, wanted);
    for (quint32 i = 0; i < received; ++i)
        m_RxRing.push(buffer[i]);
    m_BytesReceived.fetch_add(received, std::memory_order_relaxed);
    return int(received);
}

quint16 KZ_SI_USBXpressDev::sendData(const char *Data, quint16 Length)
{
    if (!m_DeviceOpen)
        return 0xFFFF;
    quint32 written = 0;
    const Bridge::Handle handle = m_hDevice;
    const Bridge::Status status = m_Library.write(handle, Data, Length, &written, nullptr);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::WriteError, Bridge::InvalidParameter,
                                 Bridge::InvalidRequestLength, Bridge::DeviceIoFailed,
                                 Bridge::FunctionNotSupported, Bridge::SystemErrorCode, Bridge::WriteTimedOut,
                                 Bridge::IoPending, Bridge::DeviceNotFound})) {
        LogError("KZ_SI_USBXpressDev::sendData", "%s", bridgeStatusName(status));
        closeIfLost(handle);
        return 0xFFFF;
    }
    return 1;
}

void KZ_SI_USBXpressDev::closeIfLost(Bridge::Handle handle)
{
    bool lost = false;
    {
        QMutexLocker connection(&m_ConnectionLock);
        // A board closed, and perhaps another opened, since the write is not this write's to close.
        if (!m_DeviceOpen || m_hDevice != handle)
            return;
        // A write fails in many ways (a bus error on a board still there, a time-out on a board on its
        // way off the bus); the queue check gives the bus error only for a board gone, as in the receive
        // step.
        quint32 inQueue = 0;
        quint32 queueStatus = 0;
        if (m_Library.checkRxQueue(handle, &inQueue, &queueStatus) == Bridge::DeviceIoFailed) {
            closeLostBoardLocked();
            lost = true;
        }
    }
    if (lost)
        emit SIGNAL_connectionClosed();
}

int KZ_SI_USBXpressDev::flushBuffers()
{
    const Bridge::Status status = m_Library.flushBuffers(m_hDevice, Bridge::Flush, Bridge::Flush);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::SystemErrorCode})) {
        LogError("KZ_SI_USBXpressDev::flushBuffers", "%s", bridgeStatusName(status));
        return -1;
    }
    return 1;
}
