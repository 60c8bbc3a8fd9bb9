// The simulated bus: ports of the boards, following their plug-ins.
#include "sim/SimulatedUsbBus.h"

#include "cp210x/UsbResult.h"
#include "sim/SimulatedCp210x.h"
#include "sim/SimulatedCp210xChip.h"
#include "sim/SimulatedCp210xParts.h"
#include "sim/SimulatedUsbTransfer.h"
#include "sim/VirtualDevice.h"

#include <QMutexLocker>

namespace {

// USB addresses 1 ... 127; the root hub has 1.
constexpr quint8 FirstDeviceAddress = 2;
// Addresses wrap from 127 back to 2: once the board plugged in at 127 is given its address, the
// next plug-in on any board gets 2 again.
constexpr quint8 LastDeviceAddress = 127;
// A full-speed host controller asks a bulk endpoint for data once per frame.
constexpr unsigned int FrameMs = 1;

} // namespace

SimulatedUsbBus::SimulatedUsbBus(std::shared_ptr<VirtualBridge> boards) : m_Boards(std::move(boards))
{
    // The boards there already get their chips now, so that each chip's buffer holds from the start.
    m_Boards->withAllDevices([&](const QVector<VirtualDevice *> &all, qint64) {
        // A board's id is its index in the bridge's list, the same id that listDevices and the
        // setters use.
        for (int id = 0; id < all.size(); ++id)
            portOf(id, *all.at(id));
    });
}

// Creates a board's port the first time the board is seen, then brings it up to the board's
// present plug-in. Every caller reaches it from inside the bridge's withDevice or withAllDevices
// callback, which is where the VirtualDevice reference comes from.
SimulatedUsbPort &SimulatedUsbBus::portOf(int boardId, VirtualDevice &device)
{
    auto found = m_Ports.find(boardId);
    if (found == m_Ports.end()) {
        SimulatedUsbPort port;
        // The port is one above the id: board 0 sits at port 1 and board 3 at port 4, on
        // busNumber's default bus 1.
        port.portPath = {quint8(boardId + 1)};
        port.vendorId = SimulatedCp210xRequests::VendorId;
        port.productId = SimulatedCp210xRequests::ProductId;
        // A part the setup did not know is refused there; the default then stands.
        port.part = simulatedCp210xPart(device.usbPart());
        // An empty name resolves to "cp2102n", which is in the table, so port.part is not null
        // past this point.
        if (!port.part)
            port.part = simulatedCp210xPart(QString());
        // The board takes the resolved name and that part's receive buffer, for example 576 bytes
        // for a cp2104. collectCompleted later raises this by the room of the pending transfers.
        device.setUsbPart(QLatin1String(port.part->name), port.part->receiveBuffer);
        found = m_Ports.insert(boardId, port);
    }
    SimulatedUsbPort &port = *found;
    // This runs once per plug-in. While the session matches, further calls leave the state alone,
    // and an unplugged board keeps its last plug-in's state until it is plugged again.
    if (device.isPlugged() && port.plugSession != device.plugSession()) {
        port.plugSession = device.plugSession();
        port.deviceAddress = m_NextAddress;
        m_NextAddress = m_NextAddress == LastDeviceAddress ? FirstDeviceAddress : quint8(m_NextAddress + 1);
        // The reset is that of a fresh enumeration. The flow, special characters, tty node,
        // recorded requests and the tests' fault counts are kept.
        port.kernelDriverBound = true;
        port.opens = 0;
        port.claimedBy = 0;
        port.uartEnabled = false;
        port.rts = false;
        port.dtr = false;
        port.breakOn = false;
        port.eventEscape = 0;
        port.haltedEndpoints.clear();
        port.haltsCleared = 0;
    }
    return port;
}

int SimulatedUsbBus::listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices)
{
    // The vector is cleared first, so on return it holds only the plugged boards.
    devices->clear();
    QMutexLocker lock(&m_Lock);
    m_Boards->withAllDevices([&](const QVector<VirtualDevice *> &all, qint64) {
        for (int id = all.size() - 1; id >= 0; --id) {
            if (!all.at(id)->isPlugged())
                continue;
            const SimulatedUsbPort &port = portOf(id, *all.at(id));
            // portOf is called before listing, so a board plugged in again since the last call is
            // listed at its new address with its state reset.
            devices->push_back(std::make_shared<SimulatedCp210x>(*this, id, port));
        }
    });
    return UsbResult::Success;
}

int SimulatedUsbBus::withPort(int boardId, quint32 plugSession, const PortAction &fn)
{
    QMutexLocker lock(&m_Lock);
    return withPortLocked(boardId, plugSession, fn);
}

int SimulatedUsbBus::controlOnPort(int boardId, quint32 plugSession, const PortAction &fn)
{
    QMutexLocker lock(&m_Lock);
    // Waits for handleEvents to finish handing over the completions it has taken. Called from a
    // completion, this would never return, because m_Delivering stays set until every completion
    // has run.
    while (m_Delivering)
        m_Delivered.wait(&m_Lock);
    return withPortLocked(boardId, plugSession, fn);
}

int SimulatedUsbBus::withPortLocked(int boardId, quint32 plugSession, const PortAction &fn)
{
    // If the board is unplugged, or plugged in again since the session the caller holds, fn never
    // runs and NoDevice stands.
    int result = UsbResult::NoDevice;
    m_Boards->withDevice(boardId, [&](VirtualDevice &device, qint64 nowNs) {
        // portOf runs even when the session does not match, so a stale handle's call still brings
        // the port up to the new plug-in.
        SimulatedUsbPort &port = portOf(boardId, device);
        if (device.isPlugged() && plugSession == device.plugSession())
            result = fn(port, device, nowNs);
    });
    return result;
}

void SimulatedUsbBus::changePort(int boardId, const std::function<void(SimulatedUsbPort &)> &change)
{
    QMutexLocker lock(&m_Lock);
    // The change is applied whether or not the board is plugged, and with no session check.
    m_Boards->withDevice(boardId, [&](VirtualDevice &device, qint64) { change(portOf(boardId, device)); });
}

void SimulatedUsbBus::placeBoard(int boardId, quint8 busNumber, const QVector<quint8> &portPath)
{
    changePort(boardId, [&](SimulatedUsbPort &port) {
        port.busNumber = busNumber;
        port.portPath = portPath;
    });
}

void SimulatedUsbBus::setIds(int boardId, quint16 vendorId, quint16 productId)
{
    changePort(boardId, [&](SimulatedUsbPort &port) {
        port.vendorId = vendorId;
        port.productId = productId;
    });
}

void SimulatedUsbBus::setAccessDenied(int boardId, bool denied)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.accessDenied = denied; });
}

void SimulatedUsbBus::setSerialStringPresent(int boardId, bool present)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.serialStringPresent = present; });
}

void SimulatedUsbBus::setBulkEndpoints(int boardId, bool present)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.bulkEndpoints = present; });
}

void SimulatedUsbBus::setFlow(int boardId, const QByteArray &flow)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.flow = flow; });
}

void SimulatedUsbBus::setTtyNode(int boardId, const QString &node)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.ttyNode = node; });
}

void SimulatedUsbBus::timeOutControlRequests(int boardId, int count)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.controlTimeouts = count; });
}

void SimulatedUsbBus::failBulkIn(int boardId, int count)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.bulkInFailures = count; });
}

void SimulatedUsbBus::refuseSubmits(int boardId, int count)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.refusedSubmits = count; });
}

void SimulatedUsbBus::haltEndpoint(int boardId, quint8 endpoint)
{
    changePort(boardId, [&](SimulatedUsbPort &port) {
        if (!port.haltedEndpoints.contains(endpoint))
            port.haltedEndpoints.append(endpoint);
    });
    // The lock is taken again to wake a handleEvents that is waiting, so the stalled transfers are
    // looked at now and not only after the frame.
    QMutexLocker lock(&m_Lock);
    m_Wake.wakeAll();
}

int SimulatedUsbBus::pendingTransfers()
{
    QMutexLocker lock(&m_Lock);
    return m_Pending.size();
}

void SimulatedUsbBus::unplugDuringTransfer(int boardId, quint8 endpoint, int transfersBefore)
{
    changePort(boardId, [&](SimulatedUsbPort &port) {
        port.unplugAtEndpoint = endpoint;
        port.transfersBeforeUnplug = transfersBefore;
    });
}

SimulatedUsbPort SimulatedUsbBus::port(int boardId)
{
    SimulatedUsbPort copy;
    // The port is copied under both locks and after portOf, so it reflects the present plug-in.
    changePort(boardId, [&](SimulatedUsbPort &port) { copy = port; });
    return copy;
}

void SimulatedUsbBus::clearControlRequests(int boardId)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.requests.clear(); });
}

int SimulatedUsbBus::submit(SimulatedUsbTransfer *transfer)
{
    QMutexLocker lock(&m_Lock);
    const int result = withPortLocked(transfer->m_BoardId, transfer->m_PlugSession,
                                      [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
                                          // A transfer whose handle no longer holds the claim is
                                          // refused. After refuseSubmits(id, 2), the next two
                                          // submits return Io and the third one succeeds.
                                          if (port.claimedBy != transfer->m_HandleId)
                                              return int(UsbResult::Io);
                                          if (port.refusedSubmits > 0) {
                                              --port.refusedSubmits;
                                              return int(UsbResult::Io);
                                          }
                                          return int(UsbResult::Success);
                                      });
    // A transfer that is already pending answers Busy and is not queued twice.
    if (result < 0 || m_Pending.contains(transfer))
        return result < 0 ? result : UsbResult::Busy;
    // A resubmitted transfer starts empty and uncancelled.
    transfer->m_Moved = 0;
    transfer->m_CancelRequested = false;
    m_Pending.append(transfer);
    return UsbResult::Success;
}

void SimulatedUsbBus::cancel(SimulatedUsbTransfer *transfer)
{
    QMutexLocker lock(&m_Lock);
    if (!m_Pending.contains(transfer))
        return;
    // Cancel only marks the transfer. It ends as Cancelled at the next collectCompleted, on the
    // event thread, and a transfer that is not pending is left alone.
    transfer->m_CancelRequested = true;
    m_Wake.wakeAll();
}

void SimulatedUsbBus::forget(SimulatedUsbTransfer *transfer)
{
    QMutexLocker lock(&m_Lock);
    // Called from the transfer's destructor, so m_Pending keeps no pointer to a destroyed
    // transfer.
    m_Pending.removeAll(transfer);
}

QList<SimulatedUsbBus::Completed> SimulatedUsbBus::collectCompleted()
{
    QList<Completed> completed;
    // The boards with transfers, and the plug-in they were submitted in.
    QHash<int, quint32> boards;
    for (const SimulatedUsbTransfer *transfer : qAsConst(m_Pending))
        boards.insert(transfer->m_BoardId, transfer->m_PlugSession);
    // A board whose chip had nothing for one transfer has nothing for the ones behind it either.
    QList<int> drained;
    for (auto it = m_Pending.begin(); it != m_Pending.end();) {
        SimulatedUsbTransfer *transfer = *it;
        // A Timeout means the transfer stays pending and may gather more bytes on a later poll.
        int result = UsbResult::Timeout;
        if (transfer->m_CancelRequested) {
            result = UsbResult::Cancelled;
        } else if (!drained.contains(transfer->m_BoardId)) {
            result = withPortLocked(transfer->m_BoardId, transfer->m_PlugSession,
                                    [&](SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs) {
                                        // A board that was unplugged or plugged in again ends its
                                        // transfers with withPortLocked's NoDevice.
                                        if (port.claimedBy != transfer->m_HandleId)
                                            return UsbResult::Io;
                                        // The chip writes after the bytes already moved. With a
                                        // 64-byte buffer and 20 bytes moved, space is 44.
                                        const int space = int(transfer->m_Buffer.size()) - transfer->m_Moved;
                                        int moved = 0;
                                        const int chip = SimulatedCp210xChip::bulk(
                                            port, device, nowNs, transfer->m_Endpoint,
                                            transfer->m_Buffer.data() + transfer->m_Moved, space, &moved);
                                        transfer->m_Moved += moved;
                                        // The chip's "timed out" is a transfer that did not end: it waits for
                                        // the next packet.
                                        return chip;
                                    });
        }
        if (result == UsbResult::Timeout) {
            drained.append(transfer->m_BoardId);
            ++it;
            continue;
        }
        // Any other result completes the transfer: Success, an error, Cancelled or NoDevice.
        completed.append(Completed{transfer, result});
        it = m_Pending.erase(it);
    }
    // Boards whose transfers just completed are looked at again, so their buffer drops back when
    // no room is left queued.
    for (const Completed &done : qAsConst(completed))
        boards.insert(done.transfer->m_BoardId, done.transfer->m_PlugSession);
    // A host controller fills the transfers queued for a device without waiting for a thread of the host,
    // so while they wait the chip holds its own buffer and their room. What the event thread takes late
    // is then what the hardware would have taken in time.
    for (auto board = boards.constBegin(); board != boards.constEnd(); ++board) {
        // For example, a cp2102n with two 64-byte transfers pending, one holding 10 bytes, gets
        // 512 + 54 + 64 = 630.
        int room = 0;
        for (const SimulatedUsbTransfer *transfer : qAsConst(m_Pending)) {
            if (transfer->m_BoardId == board.key())
                room += int(transfer->m_Buffer.size()) - transfer->m_Moved;
        }
        // On an unplugged board this returns NoDevice without touching the device, and the result
        // is ignored.
        withPortLocked(board.key(), board.value(),
                       [&](SimulatedUsbPort &port, VirtualDevice &device, qint64) {
                           device.setUsbPart(QLatin1String(port.part->name), port.part->receiveBuffer + room);
                           return UsbResult::Success;
                       });
    }
    return completed;
}

int SimulatedUsbBus::handleEvents(unsigned int timeoutMs)
{
    QList<Completed> completed;
    {
        QMutexLocker lock(&m_Lock);
        completed = collectCompleted();
        if (completed.isEmpty() && !m_Interrupted) {
            // The wait is capped at one frame. A timeoutMs of 100 still waits at most 1 ms, and
            // the caller polls again.
            m_Wake.wait(&m_Lock, qMin(timeoutMs, FrameMs));
            completed = collectCompleted();
        }
        // An interrupt is used up by one call: only that call skips its wait.
        m_Interrupted = false;
        // While this is set, controlOnPort holds its control requests back until the completions
        // below have run.
        m_Delivering = !completed.isEmpty();
    }
    if (completed.isEmpty())
        return UsbResult::Success;
    // Outside the lock: a completion submits its transfer again.
    for (const Completed &done : qAsConst(completed))
        done.transfer->m_Done(done.result, done.transfer->m_Buffer.data(), done.transfer->m_Moved);
    QMutexLocker lock(&m_Lock);
    // The lock is taken again to clear the flag and release the control requests waiting in
    // controlOnPort.
    m_Delivering = false;
    m_Delivered.wakeAll();
    return UsbResult::Success;
}

void SimulatedUsbBus::interruptEvents()
{
    QMutexLocker lock(&m_Lock);
    // If no handleEvents is waiting, the flag makes the next call skip its wait.
    m_Interrupted = true;
    m_Wake.wakeAll();
}
