// The virtual bridge library: device numbering, handles, argument checks, scripted statuses.
#include "sim/VirtualBridge.h"

#include "app/log/Log.h"
#include "platform/ShortSleep.h"
#include "sim/VirtualBoardSetup.h"
#include "sim/VirtualDevice.h"
#include "sim/VirtualProtectionFile.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <cstring>

VirtualBridge::VirtualBridge(TimeMode timeMode) : m_TimeMode(timeMode) {}

// Takes no lock. Each board with a file path gets its flash written there, and
// saveVirtualProtection is called for every board either way.
VirtualBridge::~VirtualBridge()
{
    for (const auto &device : m_Devices) {
        QFile file(virtualFlashFile(m_FlashFolder, device->serialNumber()));
        if (!file.fileName().isEmpty() && file.open(QIODevice::WriteOnly))
            file.write(device->chip().flash().content());
        saveVirtualProtection(m_FlashFolder, device->serialNumber(), device->chip().flash().protection());
    }
}

// Reads the clock once, so every board is brought to the same moment, and returns that moment for
// the caller's own use; callers hold m_Lock.
qint64 VirtualBridge::advanceAll()
{
    const qint64 nowNs = m_Clock.nowNs();
    for (const auto &device : m_Devices)
        device->advance(nowNs);
    return nowNs;
}

// Wakes the threads waiting in waitRxQueue on that board so that they look again; boardId must be
// an index of m_Arrivals.
void VirtualBridge::changed(int boardId)
{
    m_Arrivals[size_t(boardId)]->wakeAll();
}

void VirtualBridge::changedAll()
{
    for (const auto &arrival : m_Arrivals)
        arrival->wakeAll();
}

// Counts every call, then uses only the first injected status for this operation in insertion
// order. Example: injectStatus(Write, s, 2, effect, 1) lets the first write pass, gives the second
// and third s, and is then removed. A negative count never reaches zero, so such a status stays
// until cleared; while the first entry is still skipping calls, later entries for the same
// operation are not reached.
VirtualBridge::Fault VirtualBridge::takeFault(BridgeOperation operation)
{
    ++m_CallCounts[int(operation)];
    for (int i = 0; i < m_InjectedStatuses.size(); ++i) {
        InjectedStatus &injected = m_InjectedStatuses[i];
        if (injected.operation != operation)
            continue;
        if (injected.skipCalls > 0) {
            --injected.skipCalls;
            return Fault();
        }
        Fault fault{true, injected.status, injected.effect};
        if (injected.remaining > 0 && --injected.remaining == 0)
            m_InjectedStatuses.removeAt(i);
        return fault;
    }
    return Fault();
}

// Device numbers count plugged boards only, in the order they were added: with boards 0, 1 and 2
// and board 1 unplugged, number 1 is board 2.
VirtualDevice *VirtualBridge::pluggedDevice(quint32 deviceNum) const
{
    quint32 number = 0;
    for (const auto &device : m_Devices) {
        if (!device->isPlugged())
            continue;
        if (number++ == deviceNum)
            return device.get();
    }
    return nullptr;
}

// A handle whose board has since been unplugged, or unplugged and plugged again (another plug
// session), fails with DeviceIoFailed rather than reaching the new session.
VirtualDevice *VirtualBridge::deviceOf(Bridge::Handle handle, Bridge::Status *status, int *boardId) const
{
    const auto entry = m_Handles.constFind(handle);
    if (entry == m_Handles.constEnd()) {
        *status = Bridge::InvalidHandle;
        return nullptr;
    }
    VirtualDevice *device = m_Devices[size_t(entry->boardId)].get();
    if (!device->isPlugged() || device->plugSession() != entry->plugSession) {
        *status = Bridge::DeviceIoFailed;
        return nullptr;
    }
    *status = Bridge::Success;
    if (boardId)
        *boardId = entry->boardId;
    return device;
}

template <typename Perform>
Bridge::Status VirtualBridge::onHandle(BridgeOperation operation, Bridge::Handle handle, quint32 first,
                                       quint32 second, Perform perform)
{
    QMutexLocker lock(&m_Lock);
    // Boards do not touch each other, so only the handle's own board needs to be brought up to now: with
    // a worker for each of a hundred boards, advancing all on every call would cost each call a hundred.
    const qint64 nowNs = m_Clock.nowNs();
    // Taken before the handle is checked, so the call is counted and a fault is used up even for a
    // bad handle, whose call then returns the fault's status.
    const Fault fault = takeFault(operation);
    Bridge::Status status = Bridge::Success;
    int boardId = -1;
    VirtualDevice *device = deviceOf(handle, &status, &boardId);
    if (device)
        device->advance(nowNs);
    // A Skipped fault stands in for the operation; any other effect lets the operation run and
    // then replaces its status.
    if (fault.applies && fault.effect == FaultEffect::Skipped)
        status = fault.status;
    else if (device)
        status = perform(*device, nowNs);
    if (fault.applies)
        status = fault.status;
    // Reads and queue checks are neither logged in the board's calls nor wake waiters; every other
    // call on a live handle is logged with the status it returns.
    if (device && operation != BridgeOperation::Read && operation != BridgeOperation::CheckRxQueue) {
        device->record(BridgeCall{nowNs, operation, first, second, status});
        changed(boardId);
    }
    return status;
}

Bridge::Status VirtualBridge::getNumDevices(quint32 *numDevices)
{
    // What is plugged in and what the boards are called do not move with the clock, so the enumeration
    // leaves the boards where they are: each worker enumerates the whole bus now and then.
    QMutexLocker lock(&m_Lock);
    const Fault fault = takeFault(BridgeOperation::GetNumDevices);
    if (fault.applies && fault.effect == FaultEffect::Skipped)
        return fault.status;
    // A null pointer is refused after the fault is taken, and that InvalidParameter is not
    // replaced by the fault's status.
    if (!numDevices)
        return Bridge::InvalidParameter;
    quint32 count = 0;
    for (const auto &device : m_Devices)
        count += device->isPlugged() ? 1 : 0;
    *numDevices = count;
    if (fault.applies)
        return fault.status;
    // The vendor's library reports an empty bus as an error, and the worker relies on that.
    return count == 0 ? Bridge::DeviceNotFound : Bridge::Success;
}

Bridge::Status VirtualBridge::getProductString(quint32 deviceNum, char *productString, quint32 options)
{
    QMutexLocker lock(&m_Lock);
    const Fault fault = takeFault(BridgeOperation::GetProductString);
    if (fault.applies && fault.effect == FaultEffect::Skipped)
        return fault.status;
    // Options run from 0 to ProductPid; a larger value or a null buffer is refused.
    if (!productString || options > Bridge::ProductPid)
        return Bridge::InvalidParameter;
    const VirtualDevice *device = pluggedDevice(deviceNum);
    if (!device)
        return Bridge::DeviceNotFound;
    // At most ProductStringSize - 1 bytes plus the terminating zero are written, so the caller's
    // buffer must hold ProductStringSize bytes.
    const QByteArray text = device->productString(options).left(Bridge::ProductStringSize - 1);
    std::memcpy(productString, text.constData(), size_t(text.size()));
    productString[text.size()] = '\0';
    // A fault that does not skip replaces only a success; DeviceNotFound and InvalidParameter come
    // through unchanged.
    return fault.applies ? fault.status : Bridge::Success;
}

namespace {

// The host queue's losses, told when the host next looks, in the words of the `usb` back end.
void reportDrops(VirtualDevice &device)
{
    const quint64 dropped = device.takeUnreportedDrops();
    if (dropped != 0)
        LogError("VirtualBridge::read",
                 "virtual device %s: the host buffer of %d bytes was full; %llu received bytes were dropped",
                 qUtf8Printable(device.serialNumber()), VirtualDevice::HostQueueSize,
                 static_cast<unsigned long long>(dropped));
}

} // namespace

namespace {
// Per calling thread, as errno: the workers of one process open their boards side by side.
thread_local Bridge::OpenFailure lastFailedOpen = Bridge::OpenFailure::Unknown;
} // namespace

// The calling thread's outcome of its last open: Unknown after a success or an argument error, as
// each open resets it first.
Bridge::OpenFailure VirtualBridge::lastOpenFailure() const
{
    return lastFailedOpen;
}

Bridge::Status VirtualBridge::open(quint32 deviceNum, Bridge::Handle *handle)
{
    lastFailedOpen = Bridge::OpenFailure::Unknown;
    QMutexLocker lock(&m_Lock);
    const qint64 nowNs = m_Clock.nowNs();
    const Fault fault = takeFault(BridgeOperation::Open);
    if (fault.applies && fault.effect == FaultEffect::Skipped)
        return fault.status;
    if (!handle)
        return Bridge::InvalidParameter;
    VirtualDevice *device = pluggedDevice(deviceNum);
    // Every refusal returns DeviceNotFound; the reason is kept apart, with a missing device first,
    // then denied access, then a device already open.
    if (!device || device->isOpen() || device->accessDenied()) {
        lastFailedOpen = !device                  ? Bridge::OpenFailure::Gone
                         : device->accessDenied() ? Bridge::OpenFailure::Permission
                                                  : Bridge::OpenFailure::Busy;
        return Bridge::DeviceNotFound;
    }
    int boardId = 0;
    while (m_Devices[size_t(boardId)].get() != device)
        ++boardId;
    // What the board sent before the open stays in the bridge's own buffer.
    device->advance(nowNs);
    *handle = m_NextHandle++;
    // The plug session is stored with the board so that deviceOf can tell a handle of an earlier
    // plug-in from a current one.
    m_Handles.insert(*handle, HandleEntry{boardId, device->plugSession()});
    device->open();
    // An open is recorded here directly, not through onHandle, as no handle existed before the
    // call; a fault that applies replaces the success.
    const Bridge::Status status = fault.applies ? fault.status : Bridge::Success;
    device->record(BridgeCall{nowNs, BridgeOperation::Open, deviceNum, 0, status});
    return status;
}

Bridge::Status VirtualBridge::close(Bridge::Handle handle)
{
    QMutexLocker lock(&m_Lock);
    const qint64 nowNs = m_Clock.nowNs();
    const Fault fault = takeFault(BridgeOperation::Close);
    if (fault.applies && fault.effect == FaultEffect::Skipped)
        return fault.status;
    const auto entry = m_Handles.constFind(handle);
    if (entry == m_Handles.constEnd())
        return Bridge::InvalidHandle;
    const int boardId = entry->boardId;
    VirtualDevice *device = m_Devices[size_t(boardId)].get();
    // A handle of an earlier plug-in only goes; the device may be open by a newer handle by now.
    const bool current = device->isPlugged() && device->plugSession() == entry->plugSession;
    m_Handles.erase(entry);
    // What arrived up to the close goes with the driver's queue; what comes after waits in the bridge.
    device->advance(nowNs);
    const Bridge::Status status = fault.applies ? fault.status : Bridge::Success;
    // A stale handle is removed too, but it neither closes the device nor is logged, and the call
    // still succeeds.
    if (current) {
        device->close();
        device->record(BridgeCall{nowNs, BridgeOperation::Close, 0, 0, status});
    }
    // A waitRxQueue on this handle wakes, finds the handle gone and returns InvalidHandle.
    changed(boardId);
    return status;
}

Bridge::Status VirtualBridge::read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                                   quint32 *bytesReturned, void *overlapped)
{
    return onHandle(BridgeOperation::Read, handle, bytesToRead, 0, [&](VirtualDevice &device, qint64) {
        // Argument errors return before the drops are reported or any byte is taken from the
        // queue.
        const Bridge::Status arguments =
            Bridge::transferArguments(buffer, bytesReturned, bytesToRead, Bridge::MaxReadLength, overlapped);
        if (arguments != Bridge::Success)
            return arguments;
        reportDrops(device);
        *bytesReturned = device.read(static_cast<quint8 *>(buffer), bytesToRead);
        return Bridge::Success;
    });
}

Bridge::Status VirtualBridge::write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                    quint32 *bytesWritten, void *overlapped)
{
    return onHandle(BridgeOperation::Write, handle, bytesToWrite, 0,
                    [&](VirtualDevice &device, qint64 nowNs) {
                        const Bridge::Status arguments = Bridge::transferArguments(
                            buffer, bytesWritten, bytesToWrite, Bridge::MaxWriteLength, overlapped);
                        if (arguments != Bridge::Success)
                            return arguments;
                        // The whole buffer is handed to the device at the call's time and counted
                        // as written; once the check above passes, bytesToWrite is within
                        // MaxWriteLength.
                        device.write(QByteArray(static_cast<const char *>(buffer), int(bytesToWrite)), nowNs);
                        *bytesWritten = bytesToWrite;
                        return Bridge::Success;
                    });
}

Bridge::Status VirtualBridge::checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                           quint32 *queueStatus)
{
    return onHandle(BridgeOperation::CheckRxQueue, handle, 0, 0, [&](VirtualDevice &device, qint64) {
        if (!numBytesInQueue || !queueStatus)
            return Bridge::InvalidParameter;
        reportDrops(device);
        *numBytesInQueue = device.queuedForHost();
        // Bit 1: bytes waiting (informational, as the vendor's queue status).
        *queueStatus = device.queuedForHost() > 0 ? 0x02 : 0x00;
        return Bridge::Success;
    });
}

Bridge::Status VirtualBridge::flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive)
{
    return onHandle(BridgeOperation::FlushBuffers, handle, flushTransmit, flushReceive,
                    [&](VirtualDevice &device, qint64) {
                        device.flush(flushTransmit != 0, flushReceive != 0);
                        return Bridge::Success;
                    });
}

Bridge::Status VirtualBridge::setBaudRate(Bridge::Handle handle, quint32 baudRate)
{
    return onHandle(BridgeOperation::SetBaudRate, handle, baudRate, 0, [&](VirtualDevice &device, qint64) {
        const Bridge::Status argument = Bridge::baudRateArgument(baudRate);
        // A refused rate leaves the device's rate unchanged, and the call is logged with the
        // refusing status.
        if (argument == Bridge::Success)
            device.setBaudRate(baudRate);
        return argument;
    });
}

Bridge::Status VirtualBridge::setLineControl(Bridge::Handle handle, quint16 lineControl)
{
    return onHandle(BridgeOperation::SetLineControl, handle, lineControl, 0,
                    [&](VirtualDevice &device, qint64) {
                        // Example: 9 data bits or stop code 3 fail the check, and the device keeps
                        // its line control.
                        if (!UartFormat::isValidLineControl(lineControl))
                            return Bridge::InvalidParameter;
                        device.setLineControl(lineControl);
                        return Bridge::Success;
                    });
}

Bridge::Status VirtualBridge::writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch)
{
    return onHandle(BridgeOperation::WriteLatch, handle, mask, latch,
                    [&](VirtualDevice &device, qint64 nowNs) {
                        const Bridge::Status arguments = Bridge::latchArguments(mask, latch);
                        // latchArguments decides which mask and latch pairs are accepted; only
                        // then does the device see the change, at the call's time.
                        if (arguments == Bridge::Success)
                            device.writeLatch(mask, latch, nowNs);
                        return arguments;
                    });
}

VirtualBoard VirtualBridge::addBoard(const QString &serialNumber, const QString &description,
                                     const QByteArray &flashImage, bool plugged)
{
    QMutexLocker lock(&m_Lock);
    // All boards are advanced before the new one joins, so the new board starts at the moment the
    // others have reached.
    const qint64 nowNs = advanceAll();
    auto device = std::make_unique<VirtualDevice>(serialNumber, description);
    device->setInstant(m_TimeMode == TimeMode::Instant);
    device->chip().flash().load(flashImage);
    if (plugged)
        device->plug(nowNs);
    // m_Devices and m_Arrivals grow together, so a board id, its position in both, indexes either.
    m_Devices.push_back(std::move(device));
    m_Arrivals.push_back(std::make_unique<QWaitCondition>());
    return VirtualBoard(this, int(m_Devices.size()) - 1);
}

QList<VirtualBoard> VirtualBridge::boards() const
{
    QMutexLocker lock(&m_Lock);
    QList<VirtualBoard> boards;
    for (size_t id = 0; id < m_Devices.size(); ++id)
        boards.append(VirtualBoard(const_cast<VirtualBridge *>(this), int(id)));
    return boards;
}

void VirtualBridge::setFlashFolder(const QString &folder)
{
    QMutexLocker lock(&m_Lock);
    // Read by the destructor, which writes each board's flash there.
    m_FlashFolder = folder;
}

void VirtualBridge::setTimeMode(TimeMode timeMode)
{
    QMutexLocker lock(&m_Lock);
    // Boards are advanced under the old mode first, so the time already passed plays out as
    // before; waiters are then woken to plan their sleep anew.
    advanceAll();
    m_TimeMode = timeMode;
    for (const auto &device : m_Devices)
        device->setInstant(timeMode == TimeMode::Instant);
    changedAll();
}

VirtualBridge::TimeMode VirtualBridge::timeMode() const
{
    QMutexLocker lock(&m_Lock);
    return m_TimeMode;
}

qint64 VirtualBridge::nowNs() const
{
    QMutexLocker lock(&m_Lock);
    return m_Clock.nowNs();
}

void VirtualBridge::freezeClock()
{
    QMutexLocker lock(&m_Lock);
    // While the clock is frozen, waitRxQueue plans no wake from a board's next event and waits
    // only for a change or its timeout.
    m_Clock.freeze();
}

void VirtualBridge::advanceClock(qint64 ns)
{
    QMutexLocker lock(&m_Lock);
    // Boards catch up with the moved clock at once, and waiters look again.
    m_Clock.advance(ns);
    advanceAll();
    changedAll();
}

void VirtualBridge::injectStatus(BridgeOperation operation, Bridge::Status status, int times,
                                 FaultEffect effect, int skipCalls)
{
    // A count of zero adds nothing; a negative count is never used up (see takeFault), and
    // skipCalls first lets that many matching calls pass.
    if (times == 0)
        return;
    QMutexLocker lock(&m_Lock);
    m_InjectedStatuses.append(InjectedStatus{operation, status, times, effect, skipCalls});
}

void VirtualBridge::clearInjectedStatuses()
{
    QMutexLocker lock(&m_Lock);
    m_InjectedStatuses.clear();
}

quint64 VirtualBridge::callCount(BridgeOperation operation) const
{
    QMutexLocker lock(&m_Lock);
    return m_CallCounts[int(operation)];
}

void VirtualBridge::withDevice(int boardId, const std::function<void(VirtualDevice &, qint64)> &fn)
{
    QMutexLocker lock(&m_Lock);
    // Unlike a handle call, this brings every board to the present, and it does nothing for an id
    // outside the boards.
    const qint64 nowNs = advanceAll();
    if (boardId >= 0 && size_t(boardId) < m_Devices.size()) {
        // The function runs under the bridge's lock, and the board's waiters are woken after it.
        fn(*m_Devices[size_t(boardId)], nowNs);
        changed(boardId);
    }
}

void VirtualBridge::withAllDevices(const std::function<void(const QVector<VirtualDevice *> &, qint64)> &fn)
{
    QMutexLocker lock(&m_Lock);
    const qint64 nowNs = advanceAll();
    QVector<VirtualDevice *> devices;
    for (const auto &device : m_Devices)
        devices.append(device.get());
    // The list holds every board, plugged or not, in id order; all waiters are woken after the
    // function.
    fn(devices, nowNs);
    changedAll();
}

// Returns Success once the host queue holds bytes or the timeout has passed, so a timeout is no
// error; only a bad or stale handle fails.
Bridge::Status VirtualBridge::waitRxQueue(Bridge::Handle handle, quint32 timeoutUs)
{
    // What the wait sleeps for at the least when the board's timetable names a moment already past (a
    // program holding back output it announced), so that such a board does not spin the caller.
    constexpr qint64 LeastSleepNs = 50'000;
    constexpr qint64 ShortWakeNs = 1'000'000;
    // With a timeout of 0 the deadline has expired at once, yet the board is still advanced and
    // its queue checked once.
    const QDeadlineTimer end =
        QDeadlineTimer::addNSecs(QDeadlineTimer::current(Qt::PreciseTimer), qint64(timeoutUs) * 1000);
    QMutexLocker lock(&m_Lock);
    for (;;) {
        Bridge::Status status = Bridge::Success;
        int boardId = -1;
        // The handle is checked on every round, as it may have been closed, or its board
        // unplugged, while the lock was released.
        VirtualDevice *device = deviceOf(handle, &status, &boardId);
        if (!device)
            return status;
        const qint64 nowNs = m_Clock.nowNs();
        device->advance(nowNs);
        if (device->queuedForHost() > 0 || end.hasExpired())
            return Bridge::Success;
        QDeadlineTimer wake = end;
        const qint64 nextNs = m_Clock.isFrozen() ? -1 : device->nextEventNs();
        // Example: with 10 ms left and the next event 300 µs ahead, the wake is 300 µs away and is
        // slept out below; with the event 5 ms ahead, the condition wait runs up to 5 ms; an event
        // already past gives 50 µs.
        if (nextNs >= 0) {
            const QDeadlineTimer due = QDeadlineTimer::addNSecs(QDeadlineTimer::current(Qt::PreciseTimer),
                                                                qMax(nextNs - nowNs, LeastSleepNs));
            if (due < end)
                wake = due;
        }
        // A timed wait counts whole milliseconds on Windows, which would make every short reply of a
        // flash a millisecond late: the last stretch before a wake under one is slept out unlocked.
        const qint64 wakeInNs = wake.remainingTimeNSecs();
        if (wakeInNs < ShortWakeNs) {
            lock.unlock();
            // Rounded up to whole microseconds, so the sleep does not end before the wake.
            sleepMicroseconds(quint32((wakeInNs + 999) / 1000));
            lock.relock();
            continue;
        }
        // The lock is released during the wait; changed() or changedAll() for this board wakes it
        // early.
        m_Arrivals[size_t(boardId)]->wait(&m_Lock, wake);
    }
}
