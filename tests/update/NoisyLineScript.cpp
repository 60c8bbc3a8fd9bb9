// Drawing a noisy line's script from a seed, and saying what it holds.
#include "tests/update/NoisyLineScript.h"

#include "firmware/BootloaderProtocol.h"

#include <QRandomGenerator>
#include <QStringList>
#include <iterator>

namespace {

using Step = Stm32BootloaderFaults::Step;
using Reaction = Stm32BootloaderFaults::Reaction;

// The steps an update goes through: the first four once per attempt, the others once per block and so
// drawn twice as often.
constexpr Step UpdateSteps[] = {
    Step::Sync,         Step::GetId,     Step::EraseCommand, Step::EraseList,    Step::WriteCommand,
    Step::WriteAddress, Step::WriteData, Step::WriteCommand, Step::WriteAddress, Step::WriteData};
// Weighted: a lost or withheld answer only makes the loader wait its time out, while extra and changed
// bytes meet its decisions.
constexpr Reaction Reactions[] = {Reaction::Nack,
                                  Reaction::Nack,
                                  Reaction::Silence,
                                  Reaction::GarbageBefore,
                                  Reaction::GarbageBefore,
                                  Reaction::GarbageAfter,
                                  Reaction::GarbageAfter,
                                  Reaction::GarbageAfter,
                                  Reaction::AnswerByteLost,
                                  Reaction::AnswerByteDuplicated,
                                  Reaction::AnswerByteDuplicated,
                                  Reaction::AnswerByteDuplicated,
                                  Reaction::AnswerByteReplaced,
                                  Reaction::AnswerByteReplaced,
                                  Reaction::AnswerLate,
                                  Reaction::AnswerLate};
// Indexed by int(rule.step) in describe(), so the order has to follow the Step enum; the size
// check below catches a missing name but not a misplaced one.
constexpr const char *StepNames[] = {"Sync",          "Get",          "GetVersion",     "GetId",
                                     "ReadCommand",   "ReadAddress",  "ReadLength",     "GoCommand",
                                     "GoAddress",     "WriteCommand", "WriteAddress",   "WriteData",
                                     "EraseCommand",  "EraseList",    "ReadoutProtect", "ReadoutUnprotect",
                                     "WriteUnprotect"};
// Indexed by int(rule.reaction); the size check below takes AnswerLate as the last reaction.
constexpr const char *ReactionNames[] = {"Nack",
                                         "Silence",
                                         "GarbageBefore",
                                         "GarbageAfter",
                                         "AnswerByteLost",
                                         "AnswerByteDuplicated",
                                         "AnswerByteReplaced",
                                         "AnswerLate"};
static_assert(std::size(StepNames) == Stm32BootloaderFaults::StepCount, "a name for every step");
static_assert(std::size(ReactionNames) == int(Reaction::AnswerLate) + 1, "a name for every reaction");
// Caps the image at three blocks, so write steps have at most three occurrences.
constexpr int MaxBlocks = 3;
// Rule delays are drawn from 0 to 20 ms inclusive and stored in nanoseconds.
constexpr int MaxDelayMs = 20;

// Mostly the bytes that mean something to the loader, so that noise meets its decisions often.
char noiseByte(QRandomGenerator &random)
{
    // bounded(4) gives 0 to 3: half the bytes are Ack, a quarter Nack, and a quarter any byte,
    // which may itself be Ack or Nack.
    switch (random.bounded(4)) {
    case 0:
    case 1:
        return char(BootloaderProtocol::Ack);
    case 2:
        return char(BootloaderProtocol::Nack);
    default:
        return char(random.bounded(256));
    }
}

// The bytes the chip takes in during an update that meets no fault.
int chipBytes(int imageSize)
{
    // A fixed count for the steps before the first block, then a count for each block.
    int bytes = 1 + 2 + 2 + 2;
    for (int at = 0; at < imageSize; at += BootloaderProtocol::BlockSize) {
        const int length = qMin(BootloaderProtocol::BlockSize, imageSize - at);
        // The block length is rounded up to a multiple of WriteLengthMultiple; if that were 4, a
        // last block of 5 bytes would count as 8.
        const int words = (length + BootloaderProtocol::WriteLengthMultiple - 1) /
                          BootloaderProtocol::WriteLengthMultiple * BootloaderProtocol::WriteLengthMultiple;
        bytes += 2 + 5 + 1 + words + 1;
    }
    return bytes;
}

} // namespace

NoisyLineScript NoisyLineScript::fromSeed(quint32 seed)
{
    QRandomGenerator random(seed);
    NoisyLineScript script;
    script.seed = seed;
    // bounded(1, N + 1) yields 1..N, so the image is never empty.
    const int size = random.bounded(1, MaxBlocks * BootloaderProtocol::BlockSize + 1);
    for (int i = 0; i < size; ++i)
        script.image.append(char(random.bounded(256)));
    // Ceiling division: if BlockSize were 256, 300 bytes would make 2 blocks.
    const int blocks = (size + BootloaderProtocol::BlockSize - 1) / BootloaderProtocol::BlockSize;
    // Now and then a block of only 0xFF, which the loader does not send.
    if (random.bounded(3) == 0) {
        const int at = random.bounded(blocks) * BootloaderProtocol::BlockSize;
        // For a short last block, the 0xFF fill runs past the image's end; the truncate below
        // brings it back to the drawn size.
        script.image.replace(at, BootloaderProtocol::BlockSize,
                             QByteArray(BootloaderProtocol::BlockSize, char(0xFF)));
        script.image.truncate(size);
    }

    // One to four events. Rules pile up, but a later failed-write or unplug event overwrites an
    // earlier one of the same kind.
    for (int events = random.bounded(1, 5); events > 0; --events) {
        // 0..9 splits into 0–5 for a rule (60%), 6–8 for a failed write (30%) and 9 for an unplug
        // (10%).
        const int kind = random.bounded(10);
        if (kind < 6) {
            Stm32BootloaderFaults::Rule rule;
            // UpdateSteps holds the three write steps twice, so a rule lands on one of them 6
            // times in 10.
            rule.step = UpdateSteps[random.bounded(int(std::size(UpdateSteps)))];
            // A per-block step's occurrence is drawn up to the block count; every other step's is
            // 1 or 2.
            const bool perBlock = rule.step == Step::WriteCommand || rule.step == Step::WriteAddress ||
                                  rule.step == Step::WriteData;
            // Sync and Get ID are retried, so their second occurrence can come too.
            rule.occurrence = random.bounded(1, (perBlock ? blocks : 2) + 1);
            rule.reaction = Reactions[random.bounded(int(std::size(Reactions)))];
            // Garbage, byte index and delay are drawn for every rule, whatever its reaction.
            for (int n = random.bounded(1, 4); n > 0; --n)
                rule.garbage.append(noiseByte(random));
            // Only a GetId rule gets a byte index, in 0..GetIdReplyLength−1; all others keep 0.
            rule.byteIndex =
                rule.step == Step::GetId ? random.bounded(BootloaderProtocol::GetIdReplyLength) : 0;
            // The cast to qint64 comes before the multiplication by a million.
            rule.delayNs = qint64(random.bounded(MaxDelayMs + 1)) * 1'000'000;
            script.faults.rules.append(rule);
        } else if (kind < 9) {
            // The failing write call is drawn from 1 to 4 + 3 × blocks; 2 blocks give 1..10.
            script.failedWrite = random.bounded(1, 4 + 3 * blocks + 1);
            // A nonzero bounded(2) means the failing write still goes out.
            script.failedWriteEffect = random.bounded(2) ? VirtualBridge::FaultEffect::Performed
                                                         : VirtualBridge::FaultEffect::Skipped;
        } else {
            // 0 up to the chip's byte count of a faultless update, inclusive.
            script.unplugAfterChipBytes = random.bounded(chipBytes(size) + 1);
        }
    }
    return script;
}

QString NoisyLineScript::describe() const
{
    // The seed and image size come first, then one part per rule and per set fault, joined with ";
    // ".
    QStringList parts{QStringLiteral("seed %1: image of %2 bytes").arg(seed).arg(image.size())};
    for (const Stm32BootloaderFaults::Rule &rule : faults.rules) {
        // The delay is converted back from nanoseconds to whole milliseconds for display.
        parts << QStringLiteral("%1 #%2 %3 (garbage %4, byte %5, delay %6 ms)")
                     .arg(QLatin1String(StepNames[int(rule.step)]))
                     .arg(rule.occurrence)
                     .arg(QLatin1String(ReactionNames[int(rule.reaction)]))
                     .arg(QString::fromLatin1(rule.garbage.toHex(' ')))
                     .arg(rule.byteIndex)
                     .arg(rule.delayNs / 1'000'000);
    }
    // Any drawn failedWrite is at least 1 and any drawn unplug count is at least 0, so each drawn
    // fault passes its test.
    if (failedWrite > 0)
        parts << QStringLiteral("write call %1 reports failure (%2)")
                     .arg(failedWrite)
                     .arg(failedWriteEffect == VirtualBridge::FaultEffect::Performed ? "sent" : "not sent");
    if (unplugAfterChipBytes >= 0)
        parts << QStringLiteral("unplugged after %1 bytes to the chip").arg(unplugAfterChipBytes);
    return parts.join(QStringLiteral("; "));
}
