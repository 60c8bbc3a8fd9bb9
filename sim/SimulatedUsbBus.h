// A USB bus of simulated CP210x chips, one in front of each board of a virtual bridge: what the `usb`
// back end sees in tests and under ZELVAN_BRIDGE=usb-sim.
#pragma once

#include "cp210x/UsbBus.h"
#include "sim/SimulatedUsbPort.h"
#include "sim/VirtualBridge.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QWaitCondition>
#include <functional>

class SimulatedUsbTransfer;

// Only the bus's USB side is new; the boards are the virtual bridge's, plugged and unplugged there. Each
// board sits on bus 1 at the port one above its id, as a 10c4:ea60, until a test places it elsewhere; its
// chip is the part the board's setup names (a CP2102N by default). Submitted transfers are carried out
// by handleEvents, which looks at the chips every millisecond as a host controller polls the bus.
// Safe to call from any thread; its lock is taken before the virtual bridge's.
class SimulatedUsbBus final : public UsbBus
{
public:
    explicit SimulatedUsbBus(std::shared_ptr<VirtualBridge> boards);

    // The plugged boards, in the reverse of the order they were added (a bus lists in its own order).
    int listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices) override;
    int handleEvents(unsigned int timeoutMs) override;
    void interruptEvents() override;

    void placeBoard(int boardId, quint8 busNumber, const QVector<quint8> &portPath);
    void setIds(int boardId, quint16 vendorId, quint16 productId);
    // Opening fails as for a user without the udev rule; sysfs still tells serial and product.
    void setAccessDenied(int boardId, bool denied);
    void setSerialStringPresent(int boardId, bool present);
    void setBulkEndpoints(int boardId, bool present);
    // GET_FLOW's reply from now on, as another program may have left it.
    void setFlow(int boardId, const QByteArray &flow);
    // The node that stands for the tty of the board's interface while the kernel's driver is bound.
    void setTtyNode(int boardId, const QString &node);
    void timeOutControlRequests(int boardId, int count);
    void failBulkIn(int boardId, int count);
    void refuseSubmits(int boardId, int count);
    // The endpoint halts, as a chip does on an error: its transfers stall until the halt is cleared.
    void haltEndpoint(int boardId, quint8 endpoint);
    // Asynchronous transfers submitted and not yet completed, on every board.
    int pendingTransfers();
    // A bulk transfer on the endpoint, the next one after transfersBefore more, pulls the board off the
    // bus part-way through.
    void unplugDuringTransfer(int boardId, quint8 endpoint, int transfersBefore = 0);

    // The port's state after bringing it up to the board's present plug-in.
    SimulatedUsbPort port(int boardId);
    void clearControlRequests(int boardId);

    using PortAction = std::function<int(SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs)>;

    // Runs fn on the port and the board under both locks, if the board is plugged in the given plug-in;
    // otherwise the result is UsbResult::NoDevice.
    int withPort(int boardId, quint32 plugSession, const PortAction &fn);
    // As withPort, for a control request: it goes out only once the completions the event thread has
    // already taken are handed over, as a host reaps and delivers them in order. Not to be called from a
    // completion.
    int controlOnPort(int boardId, quint32 plugSession, const PortAction &fn);

private:
    friend class SimulatedUsbTransfer;
    struct Completed
    {
        SimulatedUsbTransfer *transfer;
        int result;
    };

    int submit(SimulatedUsbTransfer *transfer);
    void cancel(SimulatedUsbTransfer *transfer);
    void forget(SimulatedUsbTransfer *transfer);
    // Takes the pending transfers that have ended, in the order they were submitted; under the lock.
    QList<Completed> collectCompleted();
    int withPortLocked(int boardId, quint32 plugSession, const PortAction &fn);
    SimulatedUsbPort &portOf(int boardId, VirtualDevice &device);
    void changePort(int boardId, const std::function<void(SimulatedUsbPort &)> &change);

    const std::shared_ptr<VirtualBridge> m_Boards;
    QMutex m_Lock;
    QHash<int, SimulatedUsbPort> m_Ports;
    quint8 m_NextAddress = 2;
    QWaitCondition m_Wake;
    QList<SimulatedUsbTransfer *> m_Pending;
    bool m_Interrupted = false;
    // Completions taken from the chips and not yet handed over, and the signal that they have been.
    bool m_Delivering = false;
    QWaitCondition m_Delivered;
};
