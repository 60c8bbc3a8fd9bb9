// The simulated bridge device: latch, UART queues and the wire to its STM32.
#include "sim/VirtualDevice.h"

#include <cstring>

namespace {

// Handed out as text by productString for the vendor and product id options.
constexpr char VendorId[] = "10C4";
constexpr char ProductIdText[] = "EA61";

} // namespace

VirtualDevice::VirtualDevice(const QString &serialNumber, const QString &description)
    : m_SerialNumber(serialNumber), m_Description(description)
{
}

QByteArray VirtualDevice::productString(quint32 option) const
{
    // Any option not listed here yields an empty array.
    switch (option) {
    case Bridge::ProductSerialNumber:
        return m_SerialNumber.toUtf8();
    case Bridge::ProductDescription:
        return m_Description.toUtf8();
    case Bridge::ProductLinkName:
        // The link name is built from the serial number alone, so two boards sharing a serial
        // number get the same name.
        return "\\\\?\\virtual#vid_10c4&pid_ea61#" + m_SerialNumber.toUtf8();
    case Bridge::ProductVid:
        return VendorId;
    case Bridge::ProductPid:
        return ProductIdText;
    default:
        return QByteArray();
    }
}

void VirtualDevice::plug(qint64 nowNs)
{
    // A plug while already plugged changes nothing, so handles of the running session stay live.
    if (m_Plugged)
        return;
    m_Plugged = true;
    // Raising the session makes every handle of an earlier plug-in dead. Latch, boot lines, host
    // format and queues return to power-up, and start(false, …) matches the power-up latch's set
    // BOOT0 bit, the value driveBootLines passes for it.
    ++m_PlugSession;
    m_Open = false;
    m_Latch = PowerUpLatch;
    m_BootLines = PowerUpLatch;
    m_HostFormat = UartFormat();
    clearLines();
    m_Chip.start(false, nowNs);
}

void VirtualDevice::unplug()
{
    // The session count is left alone here; the next plug raises it. Latch and host format keep
    // their values until that plug resets them.
    m_Plugged = false;
    m_Open = false;
    m_Chip.powerOff();
    clearLines();
}

void VirtualDevice::open()
{
    // The receive queue is kept, so bytes held in the bridge's buffer while closed reach the new
    // host.
    m_Open = true;
    // What the bridge's own buffer lost before the open is no loss of this host's.
    m_ReportedDrops = m_DroppedBytes;
}

void VirtualDevice::close()
{
    // The driver's queue goes with the handle.
    m_Open = false;
    // From here acceptFromWire limits the queue to m_BufferSize again.
    m_RxQueue.clear();
    m_RxHead = 0;
}

void VirtualDevice::clearLines()
{
    m_ToChip.clear();
    m_ToHost.clear();
    m_RxQueue.clear();
    m_RxHead = 0;
}

void VirtualDevice::setInstant(bool instant)
{
    m_ToChip.setInstant(instant);
    m_ToHost.setInstant(instant);
    m_Chip.setInstant(instant);
}

void VirtualDevice::advance(qint64 nowNs)
{
    if (!m_Plugged)
        return;
    // The chip side in time order: bytes arriving from the host and the chip's own output.
    for (;;) {
        Stm32Program *program = m_Chip.program();
        const qint64 inNs = m_ToChip.nextArrivalNs();
        const qint64 outNs = program ? program->nextOutputNs() : -1;
        const bool inDue = inNs >= 0 && inNs <= nowNs;
        const bool outDue = outNs >= 0 && outNs <= nowNs;
        if (!inDue && !outDue)
            break;
        // On a tie, the byte from the host reaches the chip before the chip's output at the same
        // moment, so a reply sent then follows it.
        if (inDue && (!outDue || inNs <= outNs)) {
            UartFormat sentAs;
            const quint8 byte = m_ToChip.takeNext(&sentAs);
            deliverToChip(byte, sentAs, inNs);
            continue;
        }
        const QByteArray output = program->takeOutput(outNs);
        m_ToHost.send(output, program->uartFormat(), outNs);
        // A program that announces output and then holds it back would stall this loop.
        if (output.isEmpty() && program->nextOutputNs() == outNs)
            break;
        m_Chip.followJump(outNs);
    }
    // Delivered only after the chip side is done, so output the chip sent during this advance
    // reaches the queue in the same call when it is due by nowNs.
    m_ToHost.deliver(
        nowNs, [this](const QByteArray &bytes, const UartFormat &sentAs) { acceptFromWire(bytes, sentAs); });
}

qint64 VirtualDevice::nextEventNs() const
{
    if (!m_Plugged)
        return -1;
    const Stm32Program *program = m_Chip.program();
    qint64 earliest = -1;
    for (const qint64 atNs : {m_ToChip.nextArrivalNs(), m_ToHost.nextArrivalNs(),
                              program ? program->nextOutputNs() : qint64(-1)}) {
        if (atNs >= 0 && (earliest < 0 || atNs < earliest))
            earliest = atNs;
    }
    return earliest;
}

UartFormat VirtualDevice::chipFormat() const
{
    if (const Stm32Program *program = m_Chip.program())
        return program->uartFormat();
    // With no program running, the format follows the chip's state: 8E1 in the system bootloader,
    // 8N1 otherwise, both at the board's baud rate.
    const bool bootloader = m_Chip.state() == VirtualStm32::RunState::SystemBootloader;
    return UartFormat{Bridge::BoardBaudRate, bootloader ? Bridge::LineControl8E1 : Bridge::LineControl8N1};
}

void VirtualDevice::deliverToChip(quint8 byte, const UartFormat &sentAs, qint64 atNs)
{
    const VirtualStm32::RunState state = m_Chip.state();
    // Bytes arriving while the chip is held in reset or powered off are lost and not recorded.
    if (state != VirtualStm32::RunState::Firmware && state != VirtualStm32::RunState::SystemBootloader)
        return;
    const bool matches = chipFormat().reads(sentAs);
    const quint8 read = matches ? byte : UartFormat::misread(byte);
    m_ReceivedByChip.append(char(read));
    // Trimmed only past twice the limit, back to the limit: at 131073 bytes the oldest 65537 go.
    if (m_ReceivedByChip.size() > 2 * ChipInputRecordLimit)
        m_ReceivedByChip.remove(0, m_ReceivedByChip.size() - ChipInputRecordLimit);
    if (Stm32Program *program = m_Chip.program())
        program->receive(read, matches, atNs);
}

void VirtualDevice::acceptFromWire(const QByteArray &bytes, const UartFormat &sentAs)
{
    // Closed with the default buffer and 500 bytes queued, 100 arriving bytes give 76 accepted and
    // 24 dropped. Misreading applies to the accepted bytes only, and the transcript holds them as
    // misread.
    const int capacity = m_Open ? HostQueueSize : m_BufferSize;
    const int accepted = qBound(0, capacity - int(queuedForHost()), bytes.size());
    m_DroppedBytes += quint64(bytes.size() - accepted);
    QByteArray arrived = bytes.left(accepted);
    if (!m_HostFormat.reads(sentAs)) {
        for (char &c : arrived)
            c = char(UartFormat::misread(quint8(c)));
    }
    m_RxQueue.append(arrived);
    if (m_TranscriptEnabled)
        m_Transcript.append(arrived);
}

quint32 VirtualDevice::read(quint8 *buffer, quint32 wanted)
{
    const quint32 count = qMin(wanted, queuedForHost());
    // A zero-length read, or an empty queue, copies nothing and returns 0.
    std::memcpy(buffer, m_RxQueue.constData() + m_RxHead, count);
    m_RxHead += int(count);
    // Move the unread rest to the front only now and then, so reads stay cheap.
    if (m_RxHead == m_RxQueue.size()) {
        m_RxQueue.clear();
        m_RxHead = 0;
    } else if (m_RxHead > HostQueueSize / 2) {
        m_RxQueue.remove(0, m_RxHead);
        m_RxHead = 0;
    }
    return count;
}

void VirtualDevice::write(const QByteArray &bytes, qint64 nowNs)
{
    // The bytes carry the host format at the time of sending, so a later format change does not
    // alter bytes already on the wire.
    m_ToChip.send(bytes, m_HostFormat, nowNs);
}

void VirtualDevice::flush(bool transmit, bool receive)
{
    // Bytes already on the wire toward the host are not flushed; they still arrive later.
    if (transmit)
        m_ToChip.clear();
    if (receive) {
        m_RxQueue.clear();
        m_RxHead = 0;
    }
}

void VirtualDevice::writeLatch(quint8 mask, quint8 value, qint64 nowNs)
{
    // Latch 0x0F with mask 0x01 and value 0 gives 0x0E, asserting RESET under latch wiring.
    m_Latch = quint8((m_Latch & ~mask) | (value & mask)) & Bridge::LatchPins;
    if (m_BootWiring == BootWiring::Latch)
        driveBootLines(m_Latch, nowNs);
}

void VirtualDevice::setModemLines(bool rts, bool dtr, qint64 nowNs)
{
    // Under latch wiring the call is ignored entirely. DTR asserted clears the RESET bit; RTS
    // asserted sets the BOOT0 bit.
    if (m_BootWiring == BootWiring::ModemLines)
        driveBootLines(quint8((dtr ? 0 : Bridge::LatchReset) | (rts ? Bridge::LatchBoot0 : 0)), nowNs);
}

void VirtualDevice::driveBootLines(quint8 lines, qint64 nowNs)
{
    // Only an edge of RESET acts: holding in reset also drops bytes in flight to the host,
    // releasing starts the chip with the BOOT0 line as it stands then. A BOOT0 change alone is
    // just stored.
    const quint8 previous = m_BootLines;
    m_BootLines = lines & (Bridge::LatchReset | Bridge::LatchBoot0);
    const bool wasReleased = previous & Bridge::LatchReset;
    const bool released = m_BootLines & Bridge::LatchReset;
    if (wasReleased && !released) {
        m_Chip.holdInReset();
        m_ToHost.clear();
    } else if (!wasReleased && released) {
        m_Chip.start(!(m_BootLines & Bridge::LatchBoot0), nowNs);
    }
}

void VirtualDevice::record(const BridgeCall &call)
{
    m_Calls.append(call);
    // The same trimming as the chip's input record.
    if (m_Calls.size() > 2 * CallRecordLimit)
        m_Calls.remove(0, m_Calls.size() - CallRecordLimit);
}

void VirtualDevice::setTranscriptEnabled(bool enabled)
{
    m_TranscriptEnabled = enabled;
    // Disabling discards the transcript; enabling keeps whatever it holds.
    if (!enabled)
        m_Transcript.clear();
}
