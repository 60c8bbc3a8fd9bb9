// Queued bulk IN transfers and the host buffer they fill.
#include "cp210x/Cp210xReception.h"

#include "app/log/Log.h"
#include "cp210x/UsbResult.h"
#include "cp210x/UsbStatus.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

Cp210xReception::Cp210xReception(UsbDeviceHandle &handle, quint8 endpoint, int packetSize,
                                 const QString &deviceName)
    : m_Handle(handle), m_Endpoint(endpoint), m_DeviceName(deviceName)
{
    // Each transfer's callback carries its index and this pointer, so the object must outlive the
    // transfers; the destructor's stop waits for all of them.
    for (size_t i = 0; i < size_t(Transfers); ++i)
        m_Transfers.push_back(handle.bulkInTransfer(
            endpoint, packetSize, [this, i](int result, const unsigned char *data, int transferred) {
                completed(i, result, data, transferred);
            }));
}

Cp210xReception::~Cp210xReception()
{
    stop();
}

int Cp210xReception::start()
{
    QMutexLocker lock(&m_Lock);
    for (const std::unique_ptr<UsbTransfer> &transfer : m_Transfers) {
        // On a failed submit, the transfers already submitted stay in flight and counted, for stop
        // to cancel.
        const int result = transfer->submit();
        if (result < 0)
            return result;
        ++m_InFlight;
    }
    return UsbResult::Success;
}

void Cp210xReception::stop()
{
    QMutexLocker lock(&m_Lock);
    // Set before cancelling, so completions that arrive now are not submitted again.
    m_Stopping = true;
    for (const std::unique_ptr<UsbTransfer> &transfer : m_Transfers)
        transfer->cancel();
    // The event thread hands each one back, cancelled or finished; none is submitted again.
    while (m_InFlight > 0)
        m_AllBack.wait(&m_Lock);
}

void Cp210xReception::completed(size_t index, int result, const unsigned char *data, int transferred)
{
    QMutexLocker lock(&m_Lock);
    if (transferred > 0) {
        // append returns how many bytes fitted; the rest are counted as dropped and logged at the
        // next available or take.
        const int kept = m_Buffer.append(reinterpret_cast<const char *>(data), transferred);
        m_Dropped += quint64(transferred - kept);
        m_HaltsInARow = 0;
        if (kept > 0)
            m_Arrived.wakeAll();
    }
    // A stall parks the transfer for resumeAfterHalt instead of resubmitting it, and it no longer
    // counts as in flight.
    if (result == UsbResult::Pipe && !m_Stopping && !m_Lost) {
        m_Stalled.push_back(index);
        if (--m_InFlight == 0)
            m_AllBack.wakeAll();
        return;
    }
    // NoDevice loses the board at once; other errors do so after ErrorsInARowLimit in a row, and
    // any success resets the count.
    if (result == UsbResult::NoDevice)
        m_Lost = true;
    else if (result < 0 && result != UsbResult::Cancelled && ++m_ErrorsInARow >= ErrorsInARowLimit)
        m_Lost = true;
    else if (result >= 0)
        m_ErrorsInARow = 0;
    // A lost board ends any wait for bytes at once.
    if (m_Lost)
        m_Arrived.wakeAll();
    // A successful resubmit keeps the transfer in flight; otherwise the count drops below.
    if (!m_Stopping && !m_Lost && result != UsbResult::Cancelled &&
        m_Transfers.at(index)->submit() == UsbResult::Success)
        return;
    if (--m_InFlight == 0) {
        // Outside a stop, no transfer left means nothing reads the chip any more (resubmits failed):
        // the board is lost rather than silent.
        if (!m_Stopping && m_Stalled.empty())
            m_Lost = true;
        m_AllBack.wakeAll();
    }
}

void Cp210xReception::resumeAfterHalt()
{
    {
        QMutexLocker lock(&m_Lock);
        // The halt is cleared with the lock released, so completions are not held up meanwhile.
        if (m_Stalled.empty() || m_Stopping || m_Lost)
            return;
    }
    // Without the clear the chip stalls every transfer again, and keeps doing so across a close and
    // open, until it is plugged in again.
    const int cleared = m_Handle.clearHalt(m_Endpoint);
    QMutexLocker lock(&m_Lock);
    if (cleared == UsbResult::NoDevice) {
        m_Lost = true;
        return;
    }
    // Halts are counted since the last byte arrived, because completed resets the count on data.
    if (++m_HaltsInARow > HaltsInARowLimit) {
        LogError("Cp210xBridge::read",
                 "USB device %s: bulk IN 0x%02x halted %d times without a byte in between; "
                 "the device counts as lost",
                 qUtf8Printable(m_DeviceName), m_Endpoint, m_HaltsInARow);
        m_Lost = true;
        return;
    }
    if (cleared < 0) {
        // The next look tries again.
        LogError("Cp210xBridge::read", "USB device %s: the halt of bulk IN 0x%02x cannot be cleared (%s)",
                 qUtf8Printable(m_DeviceName), m_Endpoint, usbResultName(cleared));
        return;
    }
    LogError("Cp210xBridge::read",
             "USB device %s: bulk IN 0x%02x stalled; its halt is cleared and reception "
             "goes on",
             qUtf8Printable(m_DeviceName), m_Endpoint);
    std::vector<size_t> stalled;
    // Swapping empties m_Stalled first, so a transfer that stalls again is parked afresh.
    stalled.swap(m_Stalled);
    for (const size_t index : stalled) {
        if (m_Transfers.at(index)->submit() == UsbResult::Success)
            ++m_InFlight;
    }
    // When not one transfer could be resubmitted, nothing reads the chip, so the board counts as
    // lost.
    if (m_InFlight == 0)
        m_Lost = true;
}

bool Cp210xReception::isLost()
{
    QMutexLocker lock(&m_Lock);
    return m_Lost;
}

void Cp210xReception::reportDropped()
{
    // Callers hold m_Lock while calling this.
    if (m_Dropped == 0)
        return;
    LogError("Cp210xBridge::read",
             "USB device %s: the host buffer of %d bytes was full; %llu received bytes were dropped",
             qUtf8Printable(m_DeviceName), HostBufferSize, static_cast<unsigned long long>(m_Dropped));
    m_Dropped = 0;
}

quint32 Cp210xReception::available()
{
    resumeAfterHalt();
    QMutexLocker lock(&m_Lock);
    reportDropped();
    return m_Buffer.size();
}

void Cp210xReception::awaitData(quint32 timeoutUs)
{
    const QDeadlineTimer deadline =
        QDeadlineTimer::addNSecs(QDeadlineTimer::current(Qt::PreciseTimer), qint64(timeoutUs) * 1000);
    QMutexLocker lock(&m_Lock);
    // Returns at once if bytes are waiting, the board is lost or reception is stopping.
    while (m_Buffer.isEmpty() && !m_Lost && !m_Stopping) {
        if (!m_Arrived.wait(&m_Lock, deadline))
            return;
    }
}

quint32 Cp210xReception::take(quint8 *buffer, quint32 wanted)
{
    resumeAfterHalt();
    QMutexLocker lock(&m_Lock);
    reportDropped();
    // Returns the number of bytes copied, at most `wanted`.
    return m_Buffer.take(buffer, wanted);
}

void Cp210xReception::clear()
{
    QMutexLocker lock(&m_Lock);
    m_Buffer.clear();
}
