// The simulated bus: ports of the boards, following their plug-ins.
#include "sim/SimulatedUsbBus.h"

#include "cp210x/Cp210xProtocol.h"
#include "cp210x/UsbResult.h"
#include "sim/SimulatedCp210x.h"
#include "sim/VirtualDevice.h"

#include <QMutexLocker>

namespace {

// USB addresses 1 ... 127; the root hub has 1.
constexpr quint8 FirstDeviceAddress = 2;
constexpr quint8 LastDeviceAddress = 127;

} // namespace

SimulatedUsbBus::SimulatedUsbBus(std::shared_ptr<VirtualBridge> boards) : m_Boards(std::move(boards)) {}

SimulatedUsbPort &SimulatedUsbBus::portOf(int boardId, VirtualDevice &device)
{
    auto found = m_Ports.find(boardId);
    if (found == m_Ports.end()) {
        SimulatedUsbPort port;
        port.portPath = {quint8(boardId + 1)};
        port.vendorId = Cp210x::SiliconLabsVendorId;
        port.productId = Cp210x::StockProductId;
        found = m_Ports.insert(boardId, port);
    }
    SimulatedUsbPort &port = *found;
    if (device.isPlugged() && port.plugSession != device.plugSession()) {
        port.plugSession = device.plugSession();
        port.deviceAddress = m_NextAddress;
        m_NextAddress = m_NextAddress == LastDeviceAddress ? FirstDeviceAddress : quint8(m_NextAddress + 1);
        port.kernelDriverBound = true;
        port.claimedBy = 0;
        port.uartEnabled = false;
    }
    return port;
}

int SimulatedUsbBus::listDevices(std::vector<std::shared_ptr<UsbDevice>> *devices)
{
    devices->clear();
    QMutexLocker lock(&m_Lock);
    m_Boards->withAllDevices([&](const QVector<VirtualDevice *> &all, qint64) {
        for (int id = all.size() - 1; id >= 0; --id) {
            if (!all.at(id)->isPlugged())
                continue;
            const SimulatedUsbPort &port = portOf(id, *all.at(id));
            devices->push_back(std::make_shared<SimulatedCp210x>(*this, id, port));
        }
    });
    return UsbResult::Success;
}

int SimulatedUsbBus::withPort(int boardId, quint32 plugSession,
                              const std::function<int(SimulatedUsbPort &, VirtualDevice &, qint64)> &fn)
{
    QMutexLocker lock(&m_Lock);
    int result = UsbResult::NoDevice;
    m_Boards->withDevice(boardId, [&](VirtualDevice &device, qint64 nowNs) {
        SimulatedUsbPort &port = portOf(boardId, device);
        if (device.isPlugged() && plugSession == device.plugSession())
            result = fn(port, device, nowNs);
    });
    return result;
}

void SimulatedUsbBus::changePort(int boardId, const std::function<void(SimulatedUsbPort &)> &change)
{
    QMutexLocker lock(&m_Lock);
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

void SimulatedUsbBus::unplugDuringTransfer(int boardId, quint8 endpoint)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.unplugAtEndpoint = endpoint; });
}

SimulatedUsbPort SimulatedUsbBus::port(int boardId)
{
    SimulatedUsbPort copy;
    changePort(boardId, [&](SimulatedUsbPort &port) { copy = port; });
    return copy;
}

void SimulatedUsbBus::clearControlRequests(int boardId)
{
    changePort(boardId, [&](SimulatedUsbPort &port) { port.requests.clear(); });
}
