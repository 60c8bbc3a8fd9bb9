// Byte-level protocol of the simulated STM32 system bootloader: sync, command pairs, frames, replies.
#include "sim/Stm32Bootloader.h"

#include <algorithm>
#include <iterator>

using namespace BootloaderProtocol;

namespace {

// Commands this bootloader carries out, in the order Get lists them.
constexpr quint8 SupportedCommands[] = {
    CmdGet,         CmdGetVersion, CmdGetId,          CmdReadMemory,     CmdGo,
    CmdWriteMemory, CmdErase,      CmdWriteUnprotect, CmdReadoutProtect, CmdReadoutUnprotect};
// The two bytes Get Version answers after the version; the F10x parts always send zeros there.
constexpr quint8 OptionByte1 = 0x00;
constexpr quint8 OptionByte2 = 0x00;
constexpr int AddressFrameLength = 5; // four address bytes, most significant first, and their XOR
constexpr int LengthFrameLength = 2;  // N and its complement
constexpr int GlobalEraseFrameLength = 2;

// Builds a byte array from a list of byte values, so replies can be written as protocol constants
// rather than char literals.
QByteArray bytesOf(std::initializer_list<quint8> values)
{
    QByteArray bytes;
    for (quint8 value : values)
        bytes.append(char(value));
    return bytes;
}

// The answer as a noisy line hands it to the host, and when.
// The answer as the host receives it through the rule's noise; each byte keeps the time it is ready at,
// bytes added after the answer take the time of its end.
QVector<Stm32Bootloader::TimedByte> garbled(QVector<Stm32Bootloader::TimedByte> answer,
                                            const Stm32BootloaderFaults::Rule &rule, qint64 endNs)
{
    using Reaction = Stm32BootloaderFaults::Reaction;
    // An index that is negative or past the answer's end leaves the answer as it is for the three
    // byte reactions; the other reactions ignore the index.
    const int at = rule.byteIndex;
    const bool hit = at >= 0 && at < answer.size();
    switch (rule.reaction) {
    case Reaction::GarbageAfter:
        for (char byte : rule.garbage)
            answer.append({quint8(byte), endNs});
        break;
    case Reaction::AnswerLate:
        for (Stm32Bootloader::TimedByte &byte : answer)
            byte.readyNs += rule.delayNs;
        break;
    case Reaction::AnswerByteLost:
        if (hit)
            answer.remove(at);
        break;
    case Reaction::AnswerByteDuplicated:
        if (hit)
            answer.insert(at, answer.at(at));
        break;
    case Reaction::AnswerByteReplaced:
        if (hit && !rule.garbage.isEmpty())
            answer[at].byte = quint8(rule.garbage.at(0));
        break;
    // stepProceeds never stores these reactions as answer noise; they are listed only to keep the
    // switch complete.
    case Reaction::Nack:
    case Reaction::Silence:
    case Reaction::GarbageBefore:
    case Reaction::AckOnly:
        break;
    }
    return answer;
}

// XORs count bytes starting at from. Callers pass ranges that frameLength has already made sure
// the frame holds.
quint8 xorOf(const QByteArray &bytes, int from, int count)
{
    quint8 result = 0;
    for (int i = from; i < from + count; ++i)
        result ^= quint8(bytes.at(i));
    return result;
}

} // namespace

Stm32Bootloader::Stm32Bootloader(Stm32Flash &flash, TimingMode timingMode)
    : m_Flash(flash), m_TimingMode(timingMode)
{
}

void Stm32Bootloader::setFaults(const Stm32BootloaderFaults &faults)
{
    // Clearing the pending noise keeps a rule of the old script from garbling the next answer.
    m_Faults = faults;
    std::fill(std::begin(m_StepCounts), std::end(m_StepCounts), 0);
    m_AnswerNoise.reset();
}

void Stm32Bootloader::reset()
{
    // The step counts and the fault script are left alone, so rule occurrences run on across
    // resets.
    m_State = State::WaitSync;
    m_Frame.clear();
    m_JumpAddress = 0;
    m_BusyUntilNs = 0;
    m_Output.clear();
    m_AnswerNoise.reset();
}

void Stm32Bootloader::receive(quint8 byte, bool lineSettingMatches, qint64 nowNs)
{
    if (!lineSettingMatches)
        return; // parity or framing error: the byte is not understood
    // In Jumped and Resetting every byte is dropped until reset().
    switch (m_State) {
    case State::WaitSync:
        receiveSync(byte, nowNs);
        break;
    case State::WaitCommand:
        // The code is not checked here; unknown codes are refused only after their complement, in
        // startCommand.
        m_Command = byte;
        m_State = State::WaitComplement;
        break;
    case State::WaitComplement:
        receiveComplement(byte, nowNs);
        break;
    case State::ReceiveFrame:
        receiveFrameByte(byte, nowNs);
        break;
    case State::Jumped:
    case State::Resetting:
        break;
    }
}

QByteArray Stm32Bootloader::takeOutput(qint64 nowNs)
{
    QByteArray bytes;
    while (!m_Output.isEmpty() && m_Output.head().readyNs <= nowNs)
        bytes.append(char(m_Output.dequeue().byte));
    return bytes;
}

qint64 Stm32Bootloader::nextOutputNs() const
{
    return m_Output.isEmpty() ? -1 : m_Output.head().readyNs;
}

void Stm32Bootloader::receiveSync(quint8 byte, qint64 nowNs)
{
    // Before auto-baud detection succeeds the chip sees nothing but the sync pattern.
    if (byte != Sync)
        return;
    // A Silence rule leaves the state at WaitSync, so the next 0x7F is tried again as a sync.
    if (!stepProceeds(Step::Sync, nowNs))
        return;
    send(bytesOf({Ack}), finishWork(nowNs, 0));
    m_State = State::WaitCommand;
}

void Stm32Bootloader::receiveComplement(quint8 byte, qint64 nowNs)
{
    // A wrong complement is NACKed before the step is counted, so fault rules never see the pair.
    if (byte != complement(m_Command)) {
        refuse(nowNs);
        return;
    }
    startCommand(nowNs);
}

void Stm32Bootloader::startCommand(qint64 nowNs)
{
    // Set first so that a finished or refused command falls back to waiting for a command.
    // expectFrame and changeProtection then override it with ReceiveFrame or Resetting.
    m_State = State::WaitCommand;
    const bool readProtected = m_Flash.protection().readProtected;
    switch (m_Command) {
    case CmdGet:
        if (stepProceeds(Step::Get, nowNs)) {
            // N is the number of following bytes minus one: the version plus ten command codes
            // make eleven bytes, so N is 10. The whole reply is 14 bytes, ACKs included.
            QByteArray reply = bytesOf({Ack, quint8(sizeof SupportedCommands), Version});
            for (quint8 command : SupportedCommands)
                reply.append(char(command));
            reply.append(char(Ack));
            send(reply, finishWork(nowNs, 0));
        }
        break;
    case CmdGetVersion:
        if (stepProceeds(Step::GetVersion, nowNs))
            send(bytesOf({Ack, Version, OptionByte1, OptionByte2, Ack}), finishWork(nowNs, 0));
        break;
    case CmdGetId:
        if (stepProceeds(Step::GetId, nowNs)) {
            const quint16 id = m_Faults.productId;
            // N = 1 announces two ID bytes, sent high byte first.
            send(bytesOf({Ack, 1, quint8(id >> 8), quint8(id & 0xFF), Ack}), finishWork(nowNs, 0));
        }
        break;
    case CmdReadMemory:
        if (stepProceeds(Step::ReadCommand, nowNs))
            readProtected ? refuse(nowNs) : expectFrame(Step::ReadAddress, nowNs);
        break;
    case CmdGo:
        if (stepProceeds(Step::GoCommand, nowNs))
            readProtected ? refuse(nowNs) : expectFrame(Step::GoAddress, nowNs);
        break;
    case CmdWriteMemory:
        if (stepProceeds(Step::WriteCommand, nowNs))
            readProtected ? refuse(nowNs) : expectFrame(Step::WriteAddress, nowNs);
        break;
    case CmdErase:
        if (stepProceeds(Step::EraseCommand, nowNs))
            readProtected ? refuse(nowNs) : expectFrame(Step::EraseList, nowNs);
        break;
    case CmdWriteUnprotect:
        changeProtection(
            Step::WriteUnprotect, false, OptionBytesWriteNs,
            [](Stm32Protection &protection) { protection.writeProtectedUnits = 0; }, nowNs);
        break;
    case CmdReadoutProtect:
        changeProtection(
            Step::ReadoutProtect, false, OptionBytesWriteNs,
            [](Stm32Protection &protection) { protection.readProtected = true; }, nowNs);
        break;
    case CmdReadoutUnprotect:
        // Lifting the read protection takes the whole flash with it, so nothing protected leaks out.
        changeProtection(
            Step::ReadoutUnprotect, true, MassEraseNs + OptionBytesWriteNs,
            [this](Stm32Protection &protection) {
                // The mass erase runs inside the change, before setProtection stores the cleared
                // flag.
                m_Flash.eraseAll();
                protection.readProtected = false;
            },
            nowNs);
        break;
    default:
        refuse(nowNs);
        break;
    }
}

void Stm32Bootloader::expectFrame(Step step, qint64 nowNs)
{
    send(bytesOf({Ack}), finishWork(nowNs, 0));
    m_FrameStep = step;
    m_Frame.clear();
    m_State = State::ReceiveFrame;
}

void Stm32Bootloader::receiveFrameByte(quint8 byte, qint64 nowNs)
{
    m_Frame.append(char(byte));
    // The length is worked out again after each byte because it depends on the frame's first byte.
    // For example, a data frame with N = 3 completes at 1 + 4 + 1 = 6 bytes.
    if (m_Frame.size() == frameLength()) {
        // The state is reset before finishFrame, which may set ReceiveFrame again for a follow-up
        // frame or Jumped.
        m_State = State::WaitCommand;
        finishFrame(nowNs);
    }
}

// Length of the frame being collected, as far as its first byte tells it.
int Stm32Bootloader::frameLength() const
{
    const int first = quint8(m_Frame.at(0));
    switch (m_FrameStep) {
    case Step::ReadAddress:
    case Step::GoAddress:
    case Step::WriteAddress:
        return AddressFrameLength;
    case Step::ReadLength:
        return LengthFrameLength;
    case Step::WriteData:
        // N = 0xFF gives 1 + 256 + 1 = 258 bytes.
        return 1 + (first + 1) + 1; // N, N + 1 data bytes, checksum
    case Step::EraseList:
        if (first == GlobalEraseCode)
            return GlobalEraseFrameLength;
        return 1 + (first + 1) + 1; // N, N + 1 page numbers, checksum
    default:
        // Any other step takes a single byte, which finishFrame then refuses.
        return 1;
    }
}

void Stm32Bootloader::finishFrame(qint64 nowNs)
{
    switch (m_FrameStep) {
    case Step::ReadAddress:
        finishReadAddress(nowNs);
        break;
    case Step::ReadLength:
        finishReadLength(nowNs);
        break;
    case Step::GoAddress:
        finishGoAddress(nowNs);
        break;
    case Step::WriteAddress:
        finishWriteAddress(nowNs);
        break;
    case Step::WriteData:
        finishWriteData(nowNs);
        break;
    case Step::EraseList:
        finishEraseList(nowNs);
        break;
    default:
        refuse(nowNs);
        break;
    }
}

quint32 Stm32Bootloader::frameAddress() const
{
    // Address bytes arrive most significant first: 08 00 10 00 gives 0x08001000.
    return quint32(quint8(m_Frame.at(0))) << 24 | quint32(quint8(m_Frame.at(1))) << 16 |
           quint32(quint8(m_Frame.at(2))) << 8 | quint32(quint8(m_Frame.at(3)));
}

bool Stm32Bootloader::readable(quint32 address, int length) const
{
    const quint32 optionBytesEnd = OptionBytesAddress + OptionBytesSize;
    // An address outside the flash is readable only when the whole range fits inside the
    // option-byte block.
    return m_Flash.contains(address, length) || (address >= OptionBytesAddress && address < optionBytesEnd &&
                                                 length >= 0 && quint32(length) <= optionBytesEnd - address);
}

QByteArray Stm32Bootloader::readBack(quint32 address, int length) const
{
    if (m_Flash.contains(address, length))
        return m_Flash.read(address, length);
    // This branch is reached only for ranges that readable() accepted in the option-byte block, so
    // the offset stays within it.
    return m_Flash.protection().optionBytes().mid(int(address - OptionBytesAddress), length);
}

void Stm32Bootloader::finishReadAddress(qint64 nowNs)
{
    // Only one byte is checked at this point because the length comes in the next frame, where
    // finishReadLength checks the whole range. A bad checksum or address is NACKed before the step
    // counts.
    if (xorOf(m_Frame, 0, 4) != quint8(m_Frame.at(4)) || !readable(frameAddress(), 1)) {
        refuse(nowNs);
        return;
    }
    if (stepProceeds(Step::ReadAddress, nowNs)) {
        m_Address = frameAddress();
        expectFrame(Step::ReadLength, nowNs);
    }
}

void Stm32Bootloader::finishReadLength(qint64 nowNs)
{
    const quint8 lastIndex = quint8(m_Frame.at(0));
    // The frame carries the last index, so 0xFF asks for 256 bytes and 0x00 for one.
    const int length = lastIndex + 1;
    if (quint8(m_Frame.at(1)) != complement(lastIndex) || !readable(m_Address, length)) {
        refuse(nowNs);
        return;
    }
    if (stepProceeds(Step::ReadLength, nowNs))
        send(bytesOf({Ack}) + readBack(m_Address, length), finishWork(nowNs, 0));
}

void Stm32Bootloader::finishGoAddress(qint64 nowNs)
{
    // Unlike Read, Go accepts flash addresses only, not the option bytes.
    if (xorOf(m_Frame, 0, 4) != quint8(m_Frame.at(4)) || !m_Flash.contains(frameAddress(), 1)) {
        refuse(nowNs);
        return;
    }
    if (stepProceeds(Step::GoAddress, nowNs)) {
        send(bytesOf({Ack}), finishWork(nowNs, 0));
        // The ACK is queued before the state changes; hasJumped() becomes true while that ACK
        // still waits in the output.
        m_JumpAddress = frameAddress();
        m_State = State::Jumped;
    }
}

void Stm32Bootloader::finishWriteAddress(qint64 nowNs)
{
    if (xorOf(m_Frame, 0, 4) != quint8(m_Frame.at(4)) || !m_Flash.contains(frameAddress(), 1)) {
        refuse(nowNs);
        return;
    }
    if (stepProceeds(Step::WriteAddress, nowNs)) {
        m_Address = frameAddress();
        expectFrame(Step::WriteData, nowNs);
    }
}

void Stm32Bootloader::finishWriteData(qint64 nowNs)
{
    const int length = quint8(m_Frame.at(0)) + 1;
    // The checksum covers N and the data, indices 0 to length, and sits at index length + 1.
    if (xorOf(m_Frame, 0, length + 1) != quint8(m_Frame.at(length + 1))) {
        refuse(nowNs);
        return;
    }
    // A fault that replaces the answer skips programming, so the flash keeps its content.
    if (!stepProceeds(Step::WriteData, nowNs))
        return;
    // The bootloader writes whole words, and the flash controller refuses to program cells that are not
    // erased or write-protected; the bootloader reports all three.
    if (length % WriteLengthMultiple != 0 || m_Flash.protection().protects(m_Address, length) ||
        !m_Flash.program(m_Address, m_Frame.mid(1, length))) {
        refuse(nowNs);
        return;
    }
    // For example, a 256-byte block is 128 half-words, which is 6.72 ms of work in RealTime mode.
    const qint64 halfWords = (length + 1) / 2;
    send(bytesOf({Ack}), finishWork(nowNs, halfWords * HalfWordProgramNs));
}

void Stm32Bootloader::finishEraseList(qint64 nowNs)
{
    if (quint8(m_Frame.at(0)) == GlobalEraseCode) {
        // The global erase is the code followed by its fixed checksum byte; any other second byte
        // is refused without counting the step.
        if (quint8(m_Frame.at(1)) != GlobalEraseChecksum) {
            refuse(nowNs);
            return;
        }
        if (!stepProceeds(Step::EraseList, nowNs))
            return;
        // Any protected unit blocks the whole mass erase.
        if (m_Flash.protection().isWriteProtected()) {
            refuse(nowNs);
            return;
        }
        m_Flash.eraseAll();
        send(bytesOf({Ack}), finishWork(nowNs, MassEraseNs));
        return;
    }

    const int pages = quint8(m_Frame.at(0)) + 1;
    bool pagesExist = true;
    bool pagesProtected = false;
    for (int i = 1; i <= pages; ++i) {
        const int page = quint8(m_Frame.at(i));
        // Protection is collected for every page during the pass, but it is acted on only after
        // the checksum and existence checks and after the step is counted.
        pagesExist = pagesExist && page < Stm32Flash::PageCount;
        pagesProtected =
            pagesProtected ||
            m_Flash.protection().protects(Stm32Flash::BaseAddress + quint32(page * Stm32Flash::PageSize), 1);
    }
    // The checksum covers N and every page number, pages + 1 bytes.
    if (xorOf(m_Frame, 0, pages + 1) != quint8(m_Frame.at(pages + 1)) || !pagesExist) {
        refuse(nowNs);
        return;
    }
    if (!stepProceeds(Step::EraseList, nowNs))
        return;
    if (pagesProtected) {
        refuse(nowNs);
        return;
    }
    for (int i = 1; i <= pages; ++i)
        m_Flash.erasePage(quint8(m_Frame.at(i)));
    // For example, three pages cost 60 ms in RealTime mode.
    send(bytesOf({Ack}), finishWork(nowNs, pages * PageEraseNs));
}

void Stm32Bootloader::changeProtection(Step step, bool allowedWhileReadProtected, qint64 workNs,
                                       const std::function<void(Stm32Protection &)> &change, qint64 nowNs)
{
    if (!stepProceeds(step, nowNs))
        return;
    // Checked after the step counts, so a Nack or Silence rule pre-empts the protection refusal.
    if (m_Flash.protection().readProtected && !allowedWhileReadProtected) {
        refuse(nowNs);
        return;
    }
    Stm32Protection protection = m_Flash.protection();
    change(protection);
    m_Flash.setProtection(protection);
    // Both ACKs are one answer, so a rule on the line acts on either: "byte 1" is the second ACK, the one
    // that says the option bytes are written.
    const qint64 firstNs = finishWork(nowNs, 0);
    // Sent as one answer so a noise rule's byteIndex can reach the second ACK.
    sendAnswer({{Ack, firstNs}, {Ack, finishWork(nowNs, workNs)}});
    m_State = State::Resetting;
}

bool Stm32Bootloader::stepProceeds(Step step, qint64 nowNs)
{
    // Noise from an earlier step that sent nothing is dropped here, so it never reaches a later
    // step's answer.
    m_AnswerNoise.reset();
    // The count goes up before rules are checked, so Silence and Nack occurrences count too; the
    // first reached is number 1.
    const int occurrence = ++m_StepCounts[int(step)];
    for (const Stm32BootloaderFaults::Rule &rule : qAsConst(m_Faults.rules)) {
        // Each matching case returns, so only the first matching rule applies.
        if (rule.step != step || (rule.occurrence != 0 && rule.occurrence != occurrence))
            continue;
        switch (rule.reaction) {
        case Stm32BootloaderFaults::Reaction::Nack:
            refuse(nowNs);
            return false;
        case Stm32BootloaderFaults::Reaction::Silence:
            return false;
        case Stm32BootloaderFaults::Reaction::GarbageBefore:
            // The garbage is queued ahead of the normal answer with the same ready time; no noise
            // is stored for this step.
            send(rule.garbage, finishWork(nowNs, 0));
            return true;
        case Stm32BootloaderFaults::Reaction::GarbageAfter:
        case Stm32BootloaderFaults::Reaction::AnswerByteLost:
        case Stm32BootloaderFaults::Reaction::AnswerByteDuplicated:
        case Stm32BootloaderFaults::Reaction::AnswerByteReplaced:
        case Stm32BootloaderFaults::Reaction::AnswerLate:
            m_AnswerNoise = rule;
            return true;
        case Stm32BootloaderFaults::Reaction::AckOnly:
            // Returning false makes the caller skip its work; at WriteData the flash is not
            // programmed, and the state is already WaitCommand.
            send(bytesOf({Ack}), finishWork(nowNs, 0));
            return false;
        }
    }
    return true;
}

void Stm32Bootloader::refuse(qint64 nowNs)
{
    send(bytesOf({Nack}), finishWork(nowNs, 0));
    // A NACK at sync leaves the bootloader unsynchronised; in every other state it waits for a new
    // command.
    if (m_State != State::WaitSync)
        m_State = State::WaitCommand;
}

qint64 Stm32Bootloader::finishWork(qint64 nowNs, qint64 workNs)
{
    // Work starts when both the frame is in and earlier work is done. For example, at nowNs 100
    // with busy until 0 and 105000 ns of work, RealTime gives 105100; Instant gives 100 and leaves
    // busy at that start.
    const qint64 start = qMax(nowNs, m_BusyUntilNs);
    m_BusyUntilNs = start + (m_TimingMode == TimingMode::RealTime ? workNs : 0);
    return m_BusyUntilNs;
}

void Stm32Bootloader::send(const QByteArray &bytes, qint64 readyNs)
{
    QVector<TimedByte> answer;
    for (char byte : bytes)
        answer.append({quint8(byte), readyNs});
    // An empty byte array still goes through sendAnswer, where GarbageAfter can add bytes at
    // readyNs.
    sendAnswer(answer, readyNs);
}

void Stm32Bootloader::sendAnswer(QVector<TimedByte> answer, qint64 endNs)
{
    // A non-empty answer's end is its last byte's time, which overrides the endNs argument.
    if (!answer.isEmpty())
        endNs = answer.constLast().readyNs;
    if (m_AnswerNoise) {
        answer = garbled(answer, *m_AnswerNoise, endNs);
        // The noise acts on one answer only and is dropped once used.
        m_AnswerNoise.reset();
    }
    for (const TimedByte &byte : qAsConst(answer))
        m_Output.enqueue({byte.readyNs, byte.byte});
}
