// Exit codes and words per kind of outcome. The update's own failure text (the window's console line)
// is kept where it says more than the kind, so that a user can search for it.
#include "tools/zelvan-cli/UpdateVerdict.h"

#include "tools/zelvan-cli/ExitCode.h"

namespace {

using Kind = UpdateOutcome::Kind;

struct KindMeaning
{
    Kind kind;
    int exitCode;
    const char *result;
    const char *detail; // when the update gave no text of its own
};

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

QString interruption(const UpdateOutcome &outcome, int blocks)
{
    if (!outcome.erased)
        return QStringLiteral("stopped before the flash was erased and restarted into its firmware");
    if (outcome.verifying)
        return QStringLiteral("written; the check was interrupted after %1 of %2 blocks read back, and the "
                              "board restarted into its firmware")
            .arg(outcome.blocksReadBack)
            .arg(blocks);
    return QStringLiteral("stopped after %1 of %2 blocks and restarted into its firmware; the board is left "
                          "half-written (%3)")
        .arg(outcome.blocksAcknowledged)
        .arg(blocks)
        .arg(ErasedSentence);
}

} // namespace

UpdateVerdict verdictOf(const UpdateOutcome &outcome, int blocks, bool verify)
{
    const KindMeaning *meaning = &Meanings[0];
    for (const KindMeaning &candidate : Meanings) {
        if (candidate.kind == outcome.kind)
            meaning = &candidate;
    }
    UpdateVerdict verdict{meaning->exitCode, QString::fromLatin1(meaning->result), QString()};
    switch (outcome.kind) {
    case Kind::Written:
        verdict.result = verify ? QStringLiteral("verified") : QStringLiteral("written");
        verdict.detail = verify ? QStringLiteral("written and verified") : QStringLiteral("written");
        return verdict;
    case Kind::Interrupted:
        verdict.detail = interruption(outcome, blocks);
        return verdict;
    case Kind::Refused:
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
    return verdict;
}
