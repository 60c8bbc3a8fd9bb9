// Exit codes and words per kind of outcome. The update's own failure text (the window's console line)
// is kept where it says more than the kind, so that a user can search for it.
#include "tools/zelvan-cli/UpdateVerdict.h"

#include "firmware/BootloaderProtocol.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "usb/BootLinesAdvice.h"

namespace {

using Kind = UpdateOutcome::Kind;

// One row per outcome kind: exit code, short result word, and a fallback detail that may hold %1
// for the failed block.
struct KindMeaning
{
    Kind kind;
    int exitCode;
    const char *result;
    const char *detail; // when the update gave no text of its own
};

// Looked up by a linear scan in verdictOf.
constexpr KindMeaning Meanings[] = {
    {Kind::Written, CliExit::Success, "written", "written"},
    {Kind::Refused, CliExit::HexRefused, "HEX refused", "the update refused the file"},
    {Kind::LinesNotDriven, CliExit::WriteFailed, "no boot lines", "the bridge did not drive BOOT0/RESET"},
    {Kind::NoSync, CliExit::BootloaderSilent, "no bootloader", "the bootloader did not answer"},
    {Kind::WrongId, CliExit::WriteFailed, "wrong product", "the bootloader named another product"},
    {Kind::EraseRefused, CliExit::WriteFailed, "erase failed", "the bootloader refused the erase"},
    {Kind::BlockRefused, CliExit::WriteFailed, "write failed", "the bootloader refused block %1"},
    {Kind::BlockSilent, CliExit::WriteFailed, "write failed", "block %1 was not answered"},
    {Kind::UnexpectedReply, CliExit::WriteFailed, "write failed", "an unexpected reply after the last block"},
    {Kind::VerifyDiffers, CliExit::WriteFailed, "verify failed", "the read-back differs"},
    {Kind::ReadBackFailed, CliExit::WriteFailed, "verify failed", "the bootloader refused the read-back"},
    {Kind::Interrupted, CliExit::Interrupted, "interrupted", "interrupted"},
    {Kind::BoardLost, CliExit::NoSuchBoard, "board gone", "the board went away"},
};

const QString ErasedSentence = QLatin1String(UpdateOutcome::ErasedFlashLine);

// A bootloader that stays silent after its lines were driven: most often the lines do not reach the board.
const QString NoAnswerAfterRestart = QStringLiteral(
    "the bootloader did not answer the sync byte after the board was restarted into it: check that the "
    "board is powered and that BOOT0 and RESET are wired to the bridge (on a serial port's RTS and DTR as "
    "ZELVAN_TTY_LINES says); zelvan-board-check shows each step; or set BOOT0 by hand, press reset and give "
    "--no-boot-lines");

const QString StaysInBootloader =
    QStringLiteral("the board stays in its bootloader: set BOOT0 back and press reset to start its firmware");

// Three cases: not yet erased, erased and in the read-back check, or erased mid-write; e.g. 37 of
// 120 acknowledged without BOOT0 by hand gives "stopped after 37 of 120 blocks and restarted into
// its firmware; the board is left half-written (...)".
QString interruption(const UpdateOutcome &outcome, int blocks)
{
    // A board whose BOOT0 was set by hand is not restarted.
    const QString restarted = outcome.bootLinesByHand ? QStringLiteral("left in its bootloader")
                                                      : QStringLiteral("restarted into its firmware");
    if (!outcome.erased)
        return QStringLiteral("stopped before the flash was erased and %1").arg(restarted);
    if (outcome.verifying)
        return QStringLiteral("written; the check was interrupted after %1 of %2 blocks read back, and the "
                              "board %3")
            .arg(outcome.blocksReadBack)
            .arg(blocks)
            .arg(restarted);
    // After two single arg calls the lowest placeholders left are %3 and %4, which the
    // two-argument arg fills with restarted and ErasedSentence.
    return QStringLiteral("stopped after %1 of %2 blocks and %3; the board is left half-written (%4)")
        .arg(outcome.blocksAcknowledged)
        .arg(blocks)
        .arg(restarted, ErasedSentence);
}

// What became of a board whose BOOT0 was set by hand, after it was written.
QString byHandEnd(const UpdateOutcome &outcome)
{
    // FlashBase is printed as eight zero-padded hex digits.
    return outcome.startedByGo ? QStringLiteral("; its firmware started by the bootloader's Go at 0x%1")
                                     .arg(BootloaderProtocol::FlashBase, 8, 16, QLatin1Char('0'))
                               : QStringLiteral("; ") + StaysInBootloader;
}

} // namespace

UpdateVerdict verdictOf(const UpdateOutcome &outcome, int blocks, bool verify)
{
    // Starts at the first row and keeps the last row whose kind matches.
    const KindMeaning *meaning = &Meanings[0];
    for (const KindMeaning &candidate : Meanings) {
        if (candidate.kind == outcome.kind)
            meaning = &candidate;
    }
    // detail starts empty; each case below sets it or falls through to the generic text.
    UpdateVerdict verdict{meaning->exitCode, QString::fromLatin1(meaning->result), QString()};
    switch (outcome.kind) {
    case Kind::Written:
        verdict.result = verify ? QStringLiteral("verified") : QStringLiteral("written");
        verdict.detail = verify ? QStringLiteral("written and verified") : QStringLiteral("written");
        if (outcome.bootLinesByHand)
            verdict.detail += byHandEnd(outcome);
        return verdict;
    case Kind::LinesNotDriven:
        // The bridge's own reason, then the console's text, which a user may search for.
        verdict.detail = bootLinesRefusal(outcome.linesFailure);
        if (!outcome.message.isEmpty())
            verdict.detail += QStringLiteral(" (%1)").arg(outcome.message);
        return verdict;
    case Kind::NoSync:
        // With BOOT0 by hand the bridge restarted nothing, so the restart advice does not apply.
        if (outcome.bootLinesByHand) {
            verdict.detail = QStringLiteral("the bootloader did not answer: with --no-boot-lines, set BOOT0 "
                                            "and press reset before the run");
            return verdict;
        }
        // The console's text first, which a user may search for; then what it means and what to try.
        verdict.detail = outcome.message.isEmpty()
                             ? NoAnswerAfterRestart
                             : outcome.message + QStringLiteral("; ") + NoAnswerAfterRestart;
        return verdict;
    case Kind::Interrupted:
        verdict.detail = interruption(outcome, blocks);
        return verdict;
    case Kind::Refused:
        // A non-zero flashBytes marks a size refusal; other refusals fall through to the generic
        // text. productId prints as four hex digits.
        if (outcome.flashBytes > 0) {
            verdict.result = QStringLiteral("too large");
            verdict.detail = QStringLiteral("the image of %1 bytes does not fit the %2 bytes of flash of the "
                                            "board's STM32 (product ID 0x%3); nothing was erased")
                                 .arg(outcome.imageBytes)
                                 .arg(outcome.flashBytes)
                                 .arg(outcome.productId, 4, 16, QLatin1Char('0'));
            return verdict;
        }
        break;
    default:
        break;
    }
    // The update's own message is preferred; only without one the table detail is used, with %1
    // replaced by failedBlock, e.g. BlockSilent, failedBlock 12, blocksAcknowledged 11, blocks 40
    // gives "block 12 was not answered (after 11 of 40 blocks)".
    verdict.detail = outcome.message;
    if (verdict.detail.isEmpty()) {
        verdict.detail = QString::fromLatin1(meaning->detail);
        verdict.detail.replace(QLatin1String("%1"), QString::number(outcome.failedBlock));
    }
    if (outcome.kind == Kind::BlockRefused || outcome.kind == Kind::BlockSilent ||
        outcome.kind == Kind::UnexpectedReply)
        verdict.detail +=
            QStringLiteral(" (after %1 of %2 blocks)").arg(outcome.blocksAcknowledged).arg(blocks);
    if (outcome.erased)
        verdict.detail += QStringLiteral("; ") + ErasedSentence;
    // A board that went away cannot be told to stay in its bootloader, so BoardLost gets no such
    // sentence.
    if (outcome.bootLinesByHand && outcome.kind != Kind::BoardLost)
        verdict.detail += QStringLiteral("; ") + StaysInBootloader;
    return verdict;
}
