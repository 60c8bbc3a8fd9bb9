// Fuzz target: the bootloader state machine writing an image into a simulated STM32 whose replies the
// input disturbs: the chip's own fault script (NACKs, silence, bytes before or after a reply, reply bytes
// lost, doubled, replaced or late, another product ID), requests that fail to go out, reply bytes lost or
// noise added on the line, an unplug, and a second start while an update runs. Properties: every start is
// answered by exactly one finish, an update always ends, and it never reports 1 unless the flash holds
// the image.
//
// The line's own noise never contains the ACK byte: an ACK arriving just before a reply the chip meant as
// NACK is indistinguishable from the real answer, so no host could be held to the flash content then.
// The chip's fault script may send any byte, as it never refuses a request it answers with noise.
#include "firmware/BootloaderLink.h"
#include "firmware/BootloaderProtocol.h"
#include "firmware/BootloaderStateMachine.h"
#include "firmware/IntelHexWriter.h"
#include "fuzz/support/FuzzSupport.h"
#include "sim/Stm32Bootloader.h"
#include "sim/Stm32Flash.h"

#include <QByteArray>
#include <QFile>
#include <QQueue>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {

// Each wait ends after at most 5000 passes and a phase retries at most six times, so an update of the
// images made here ends well within this many passes.
constexpr int StepLimit = 200000;
constexpr int MaxImageSize = 1200;
// The device worker calls the machine once per pass of its loop, which sleeps 1 ms.
constexpr qint64 PassNs = 1'000'000;
constexpr int ReactionCount = int(Stm32BootloaderFaults::Reaction::AnswerLate) + 1;

// Takes values from the fuzz input; zeros once it is used up.
class InputReader
{
public:
    InputReader(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}
    quint8 byte() { return m_Position < m_Size ? m_Data[m_Position++] : 0; }
    // Low byte first; the two reads stand in separate statements so that their order is fixed.
    quint16 word()
    {
        const quint16 low = byte();
        return quint16(low | byte() << 8);
    }
    quint32 dword()
    {
        const quint32 low = word();
        return low | quint32(word()) << 16;
    }

private:
    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_Position = 0;
};

// A byte of line noise: anything but the ACK (see above).
quint8 noise(quint8 byte)
{
    return byte == BootloaderProtocol::Ack ? quint8(byte + 1) : byte;
}

// The device worker's side as the state machine sees it, wired straight to the simulated chip.
class FuzzLink : public BootloaderLink
{
public:
    FuzzLink(InputReader &input, Stm32Bootloader &chip) : m_Chip(chip)
    {
        m_FailedSends = input.dword();
        m_LostReplyBytes = input.dword();
        m_NoiseBeforeReplyBytes = input.dword();
        m_NoiseByte = noise(input.byte());
    }

    bool isOpen() override { return m_Open; }
    quint16 sendData(const char *Data, quint16 Length) override
    {
        const bool fails = m_Sends < 32 && (m_FailedSends >> m_Sends & 1);
        ++m_Sends;
        if (fails)
            return 0xFFFF;
        for (int i = 0; i < Length; ++i) {
            m_NowNs += 1000;
            // With BOOT0 released the firmware runs, and the bootloader hears nothing.
            if (m_BootMode)
                m_Chip.receive(quint8(Data[i]), true, m_NowNs);
        }
        receiveOutput();
        return 1;
    }
    // Time passes between two steps; what the chip has sent meanwhile arrives.
    void pass()
    {
        m_NowNs += PassNs;
        receiveOutput();
    }
    int flushBuffers() override
    {
        m_Rx.clear();
        return 0;
    }
    quint16 RxLength() override { return quint16(m_Rx.size()); }
    qint8 ReadRxByte(quint8 *Byte) override
    {
        if (m_Rx.isEmpty())
            return -1;
        *Byte = m_Rx.dequeue();
        return 1;
    }
    QString SetBootModeZelvan(bool Bootloader) override
    {
        m_BootMode = Bootloader;
        if (Bootloader)
            m_Chip.reset();
        return QString();
    }
    void PostConsoleMessage(QString) override {}
    void PostConsoleText(QString, bool) override {}
    void reportFirmwareWriteFinish(qint8 Result) override
    {
        FUZZ_CHECK(Result == 1 || Result == -1, "a finish other than 1 or -1");
        m_Results.append(Result);
    }

    void unplug() { m_Open = false; }
    const QVector<qint8> &results() const { return m_Results; }

private:
    void receiveOutput()
    {
        for (char byte : m_Chip.takeOutput(m_NowNs))
            deliver(quint8(byte));
    }
    void deliver(quint8 byte)
    {
        const int index = m_ReplyBytes++;
        const bool inRange = index < 32;
        if (inRange && (m_NoiseBeforeReplyBytes >> index & 1))
            m_Rx.enqueue(m_NoiseByte);
        if (inRange && (m_LostReplyBytes >> index & 1))
            return;
        m_Rx.enqueue(byte);
    }

    Stm32Bootloader &m_Chip;
    QQueue<quint8> m_Rx;
    QVector<qint8> m_Results;
    bool m_Open = true;
    bool m_BootMode = false;
    qint64 m_NowNs = 0;
    int m_Sends = 0;
    int m_ReplyBytes = 0;
    quint32 m_FailedSends = 0;
    quint32 m_LostReplyBytes = 0;
    quint32 m_NoiseBeforeReplyBytes = 0;
    quint8 m_NoiseByte = 0;
};

Stm32BootloaderFaults faultScript(InputReader &input)
{
    Stm32BootloaderFaults faults;
    const quint8 id = input.byte();
    if (id >= 0xF0)
        faults.productId = input.word();
    for (int rules = input.byte() % 4; rules > 0; --rules) {
        Stm32BootloaderFaults::Rule rule;
        rule.step = Stm32BootloaderFaults::Step(input.byte() % Stm32BootloaderFaults::StepCount);
        rule.occurrence = input.byte() % 8;
        rule.reaction = Stm32BootloaderFaults::Reaction(input.byte() % ReactionCount);
        for (int length = input.byte() % 5; length > 0; --length)
            rule.garbage.append(char(input.byte()));
        rule.byteIndex = input.byte() % 6;
        rule.delayNs = qint64(input.byte() % 21) * PassNs;
        faults.rules.append(rule);
    }
    return faults;
}

// An image of the given size with runs of erased bytes in it, as linked firmware has.
QByteArray makeImage(InputReader &input)
{
    const int size = 1 + input.word() % MaxImageSize;
    quint32 state = input.dword() | 1;
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        image[i] = char((state >> 24) < 64 ? 0xFF : state >> 16);
    }
    return image;
}

QTemporaryDir *workDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceLog();
    workDir = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader input(data, size);
    const QByteArray image = makeImage(input);
    const QString path = workDir->filePath(QStringLiteral("image.hex"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(hexFileText(image, BootloaderProtocol::FlashBase)) < 0)
        std::abort();
    file.close();

    Stm32Flash flash;
    // Firmware from before the update: a success must have erased it.
    flash.load(QByteArray(Stm32Flash::Size / 2, char(0x5A)));
    Stm32Bootloader chip(flash);
    chip.setFaults(faultScript(input));
    FuzzLink link(input, chip);
    const int unplugStep = input.word();
    const int secondStartStep = input.word();

    BootloaderStateMachine machine(link);
    int starts = 1;
    machine.start(path);
    for (int step = 1; machine.isActive(); ++step) {
        FUZZ_CHECK(step < StepLimit, "the update does not end");
        if (step == unplugStep) {
            // The worker's loop ends an update itself when the board is gone.
            link.unplug();
            machine.cutOff();
            break;
        }
        if (step == secondStartStep) {
            const int before = link.results().size();
            machine.start(path);
            ++starts;
            FUZZ_CHECK(link.results().size() == before + 1 && link.results().last() == -1,
                       "a start while an update runs is not refused at once");
        }
        link.pass();
        machine.WriteFirmware_Handler();
    }
    FUZZ_CHECK(!machine.isActive(), "the update is still active after its end");
    FUZZ_CHECK(link.results().size() == starts, "not exactly one finish per start");

    const bool written = link.results().contains(1);
    if (written) {
        QByteArray expected(Stm32Flash::Size, char(0xFF));
        expected.replace(0, image.size(), image);
        FUZZ_CHECK(flash.content() == expected, "finished with 1, but the flash does not hold the image");
    }
    return 0;
}
