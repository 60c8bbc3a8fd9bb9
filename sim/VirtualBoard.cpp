// Test and tool access to one board of a virtual bridge.
#include "sim/VirtualBoard.h"

#include "sim/TlvFrameEncoder.h"
#include "sim/VirtualBridge.h"
#include "sim/VirtualDevice.h"

namespace {

// Reads one value of the device under the bridge's lock.
template <typename Value, typename Get> Value query(VirtualBridge *bridge, int id, Get get)
{
    // Value-initialized, so for an id the bridge has no board for, withDevice skips the lambda and
    // the caller gets an empty string, false or zero.
    Value value{};
    // The bridge first advances every board to the present and runs the lambda under its lock; a
    // read needs no time, so the time it passes is ignored.
    bridge->withDevice(id, [&](VirtualDevice &device, qint64) { value = get(device); });
    return value;
}

} // namespace

QString VirtualBoard::serialNumber() const
{
    return query<QString>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.serialNumber(); });
}

QString VirtualBoard::description() const
{
    return query<QString>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.description(); });
}

void VirtualBoard::setDescription(const QString &description)
{
    m_Bridge->withDevice(m_Id, [&](VirtualDevice &device, qint64) { device.setDescription(description); });
}

void VirtualBoard::plug()
{
    // The bridge's current time is passed on, so the board's timeline starts at the moment of
    // plugging.
    m_Bridge->withDevice(m_Id, [](VirtualDevice &device, qint64 nowNs) { device.plug(nowNs); });
}

void VirtualBoard::unplug()
{
    m_Bridge->withDevice(m_Id, [](VirtualDevice &device, qint64) { device.unplug(); });
}

bool VirtualBoard::isPlugged() const
{
    return query<bool>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.isPlugged(); });
}

bool VirtualBoard::isOpenByHost() const
{
    // True for any open of the device, including one made without a handle of this bridge, as the
    // setup's busy boards are opened.
    return query<bool>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.isOpen(); });
}

quint8 VirtualBoard::latch() const
{
    return query<quint8>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.latch(); });
}

UartFormat VirtualBoard::hostFormat() const
{
    return query<UartFormat>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.hostFormat(); });
}

VirtualStm32::RunState VirtualBoard::chipState() const
{
    return query<VirtualStm32::RunState>(m_Bridge, m_Id,
                                         [](VirtualDevice &device) { return device.chip().state(); });
}

QVector<BridgeCall> VirtualBoard::calls() const
{
    return query<QVector<BridgeCall>>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.calls(); });
}

void VirtualBoard::clearCalls()
{
    m_Bridge->withDevice(m_Id, [](VirtualDevice &device, qint64) { device.clearCalls(); });
}

// A copy of the whole flash content, taken under the lock.
QByteArray VirtualBoard::flash() const
{
    return query<QByteArray>(m_Bridge, m_Id,
                             [](VirtualDevice &device) { return device.chip().flash().content(); });
}

void VirtualBoard::loadFlash(const QByteArray &image)
{
    // The image goes to the flash as it is; how a short or long image is treated lies in the
    // flash's load.
    m_Bridge->withDevice(m_Id, [&](VirtualDevice &device, qint64) { device.chip().flash().load(image); });
}

void VirtualBoard::eraseFlash()
{
    m_Bridge->withDevice(m_Id, [](VirtualDevice &device, qint64) { device.chip().flash().eraseAll(); });
}

Stm32Protection VirtualBoard::protection() const
{
    return query<Stm32Protection>(m_Bridge, m_Id,
                                  [](VirtualDevice &device) { return device.chip().flash().protection(); });
}

// Replaces read and write protection together; to change only one of them, read protection() first
// and change that value, as applyVirtualBoardSetup does.
void VirtualBoard::setProtection(const Stm32Protection &protection)
{
    m_Bridge->withDevice(
        m_Id, [&](VirtualDevice &device, qint64) { device.chip().flash().setProtection(protection); });
}

void VirtualBoard::changeFirmwareSettings(const std::function<void(FirmwareProgram::Settings &)> &change)
{
    // Read, change and write back happen within one lock, so no other caller can change the
    // settings between the read and the write; the new settings come with the lock's current time.
    m_Bridge->withDevice(m_Id, [&](VirtualDevice &device, qint64 nowNs) {
        FirmwareProgram::Settings settings = device.chip().firmwareSettings();
        change(settings);
        device.chip().setFirmwareSettings(settings, nowNs);
    });
}

void VirtualBoard::setDebugIntervalMs(int intervalMs)
{
    // Zero or a negative interval becomes 1 ms.
    changeFirmwareSettings(
        [&](FirmwareProgram::Settings &settings) { settings.debugIntervalMs = qMax(1, intervalMs); });
}

void VirtualBoard::setFlood(bool flood)
{
    changeFirmwareSettings([&](FirmwareProgram::Settings &settings) { settings.flood = flood; });
}

void VirtualBoard::setLineEncoder(const FirmwareProgram::LineEncoder &encoder)
{
    // Only the encoder changes; the interval and flood settings stay as they were.
    changeFirmwareSettings([&](FirmwareProgram::Settings &settings) { settings.encoder = encoder; });
}

void VirtualBoard::setBootloaderFaults(const Stm32BootloaderFaults &faults)
{
    m_Bridge->withDevice(m_Id,
                         [&](VirtualDevice &device, qint64) { device.chip().setBootloaderFaults(faults); });
}

void VirtualBoard::setTlvOutput(bool tlv)
{
    // On, each line goes through the TLV frame encoder; off, a default-constructed encoder is set
    // in its place.
    if (tlv)
        setLineEncoder([](const QByteArray &line) { return TlvFrameEncoder::encodeTextLine(line); });
    else
        setLineEncoder(FirmwareProgram::LineEncoder());
}

void VirtualBoard::setTranscriptEnabled(bool enabled)
{
    m_Bridge->withDevice(m_Id, [&](VirtualDevice &device, qint64) { device.setTranscriptEnabled(enabled); });
}

QByteArray VirtualBoard::transcript() const
{
    return query<QByteArray>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.transcript(); });
}

QByteArray VirtualBoard::receivedByChip() const
{
    return query<QByteArray>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.receivedByChip(); });
}

quint64 VirtualBoard::droppedBytes() const
{
    return query<quint64>(m_Bridge, m_Id, [](VirtualDevice &device) { return device.droppedBytes(); });
}
