// Calls on an opened simulated CP210x.
#include "sim/SimulatedCp210xHandle.h"

#include "cp210x/UsbResult.h"
#include "sim/SimulatedCp210x.h"
#include "sim/SimulatedCp210xChip.h"
#include "sim/SimulatedCp210xParts.h"
#include "sim/SimulatedUsbBus.h"
#include "sim/SimulatedUsbTransfer.h"
#include "sim/VirtualDevice.h"

#include <atomic>
#include <cstring>

namespace {

// Starts at 1 so that every handle id is nonzero, since a claimedBy of 0 means no handle holds the
// interface; it is atomic so handles made on different threads get distinct ids.
std::atomic<quint64> nextHandleId{1};

} // namespace

SimulatedCp210xHandle::SimulatedCp210xHandle(SimulatedUsbBus &bus, int boardId, quint32 plugSession)
    : m_Bus(bus), m_BoardId(boardId), m_PlugSession(plugSession), m_Id(nextHandleId++)
{
}

SimulatedCp210xHandle::~SimulatedCp210xHandle()
{
    // Gives up the claim only if this handle still holds it, so destroying a handle never frees
    // another handle's claim; the kernel driver binding is left as it is.
    m_Bus.withPort(m_BoardId, m_PlugSession, [this](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        if (port.claimedBy == m_Id)
            port.claimedBy = 0;
        return UsbResult::Success;
    });
}

int SimulatedCp210xHandle::stringDescriptorAscii(quint8 index, unsigned char *text, int length)
{
    return m_Bus.withPort(
        m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &device, qint64) {
            // No room even for the NUL.
            if (length <= 0)
                return UsbResult::InvalidParam;
            const bool known =
                index >= SimulatedCp210x::ManufacturerIndex && index <= SimulatedCp210x::SerialNumberIndex;
            // Indexes outside the three known strings, and the serial index when the port has
            // none, stall as a missing descriptor would.
            if (!known || (index == SimulatedCp210x::SerialNumberIndex && !port.serialStringPresent))
                return UsbResult::Pipe;
            QByteArray value = SimulatedCp210x::stringOf(index, device.serialNumber(), device.description());
            // As libusb: non-ASCII characters become '?', and the text ends with a NUL inside the buffer.
            const QString decoded = QString::fromUtf8(value);
            value.clear();
            for (const QChar c : decoded)
                value.append(c.unicode() < 0x80 ? char(c.unicode()) : '?');
            // One byte is kept for the NUL: with a length of 8, "Silicon Labs" gives 7 characters
            // and returns 7, the NUL not counted.
            const int count = qMin(value.size(), length - 1);
            std::memcpy(text, value.constData(), size_t(count));
            text[count] = '\0';
            return count;
        });
}

int SimulatedCp210xHandle::kernelDriverActive(int interfaceNumber)
{
    return m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        if (interfaceNumber != SimulatedCp210xRequests::Interface)
            return UsbResult::NotFound;
        // Returns 1 while the driver is bound and 0 while it is not.
        return port.kernelDriverBound ? 1 : 0;
    });
}

int SimulatedCp210xHandle::detachKernelDriver(int interfaceNumber)
{
    return m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        // Detaching a driver that is not bound reports NotFound instead of succeeding.
        if (interfaceNumber != SimulatedCp210xRequests::Interface || !port.kernelDriverBound)
            return UsbResult::NotFound;
        port.kernelDriverBound = false;
        return UsbResult::Success;
    });
}

int SimulatedCp210xHandle::attachKernelDriver(int interfaceNumber)
{
    return m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        if (interfaceNumber != SimulatedCp210xRequests::Interface)
            return UsbResult::NotFound;
        // The driver cannot be reattached while any handle holds the interface.
        if (port.kernelDriverBound || port.claimedBy != 0)
            return UsbResult::Busy;
        port.kernelDriverBound = true;
        return UsbResult::Success;
    });
}

int SimulatedCp210xHandle::claimInterface(int interfaceNumber)
{
    return m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        if (interfaceNumber != SimulatedCp210xRequests::Interface)
            return UsbResult::NotFound;
        // A handle may claim again what it already holds; another handle's claim or a bound kernel
        // driver gives Busy, so the driver must be detached first.
        if (port.kernelDriverBound || (port.claimedBy != 0 && port.claimedBy != m_Id))
            return UsbResult::Busy;
        port.claimedBy = m_Id;
        return UsbResult::Success;
    });
}

int SimulatedCp210xHandle::releaseInterface(int interfaceNumber)
{
    return m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        // Only the claiming handle can release the interface; any other handle gets NotFound and
        // the claim stays.
        if (interfaceNumber != SimulatedCp210xRequests::Interface || port.claimedBy != m_Id)
            return UsbResult::NotFound;
        port.claimedBy = 0;
        return UsbResult::Success;
    });
}

int SimulatedCp210xHandle::controlTransfer(quint8 requestType, quint8 request, quint16 value, quint16 index,
                                           unsigned char *data, quint16 length, unsigned int)
{
    // Runs through controlOnPort rather than withPort; the timeout argument is unused.
    return m_Bus.controlOnPort(m_BoardId, m_PlugSession,
                               [&](SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs) {
                                   return SimulatedCp210xChip::control(port, device, nowNs, requestType,
                                                                       request, value, index, data, length);
                               });
}

int SimulatedCp210xHandle::bulkTransfer(quint8 endpoint, unsigned char *data, int length, int *transferred,
                                        unsigned int)
{
    *transferred = 0;
    // The timeout is unused here too; the call returns whatever SimulatedCp210xChip::bulk gives.
    return m_Bus.withPort(
        m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &device, qint64 nowNs) {
            // Data moves only through the interface this handle holds.
            if (port.claimedBy != m_Id)
                return UsbResult::Io;
            return SimulatedCp210xChip::bulk(port, device, nowNs, endpoint, data, length, transferred);
        });
}

int SimulatedCp210xHandle::interfaceEndpoints(int interfaceNumber, QVector<UsbEndpoint> *endpoints)
{
    // Cleared first, so every failure, and a port without bulk endpoints, leave the list empty.
    endpoints->clear();
    return m_Bus.withPort(m_BoardId, m_PlugSession, [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
        if (interfaceNumber != SimulatedCp210xRequests::Interface)
            return UsbResult::NotFound;
        if (!port.bulkEndpoints)
            return UsbResult::Success;
        // 0x02 is the bulk transfer type in an endpoint's attributes; both endpoints use the
        // chip's packet size.
        constexpr quint8 Bulk = 0x02;
        constexpr quint16 PacketSize = SimulatedCp210xRequests::PacketSize;
        endpoints->append(UsbEndpoint{port.part->bulkIn, Bulk, PacketSize});
        endpoints->append(UsbEndpoint{port.part->bulkOut, Bulk, PacketSize});
        return UsbResult::Success;
    });
}

std::unique_ptr<UsbTransfer> SimulatedCp210xHandle::bulkInTransfer(quint8 endpoint, int length,
                                                                   UsbTransfer::Completion done)
{
    // The transfer gets the same bus, board, plug session and handle id that this handle's own
    // calls use, and it reports its result through done.
    return std::make_unique<SimulatedUsbTransfer>(m_Bus, m_BoardId, m_PlugSession, m_Id, endpoint, length,
                                                  std::move(done));
}

int SimulatedCp210xHandle::clearHalt(quint8 endpoint)
{
    return m_Bus.controlOnPort(m_BoardId, m_PlugSession,
                               [&](SimulatedUsbPort &port, VirtualDevice &, qint64) {
                                   // Only the part's two bulk endpoints can be cleared; any other
                                   // endpoint stalls.
                                   if (endpoint != port.part->bulkIn && endpoint != port.part->bulkOut)
                                       return UsbResult::Pipe;
                                   // Clearing an endpoint that is not halted still succeeds and
                                   // still counts in haltsCleared.
                                   port.haltedEndpoints.removeAll(endpoint);
                                   ++port.haltsCleared;
                                   return UsbResult::Success;
                               });
}
