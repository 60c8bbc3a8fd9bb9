// zelvan-cli flash: the file is checked and converted once, before any board is touched; then every
// chosen board is written at the same time.
#include "firmware/HexFileAdmission.h"
#include "firmware/IntelHexConverter.h"
#include "firmware/IntelHexWriter.h"
#include "platform/StopSignal.h"
#include "platform/Terminal.h"
#include "tools/zelvan-cli/BoardChoice.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/FlashRun.h"
#include "tools/zelvan-cli/FlashView.h"
#include "tools/zelvan-cli/ProgressText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTextStream>

namespace {

int fail(int exitCode, const QString &text)
{
    QTextStream(stderr) << "zelvan-cli: " << text << '\n';
    return exitCode;
}

} // namespace

int runFlash(const CliCommand &command, BridgeLibrary &library, StopSignal &stop)
{
    QTemporaryFile image;
    const HexFileAdmission admission = admitHexFile(command.hexFile, command.allowNoEof, &image);
    if (admission.verdict == HexFileAdmission::Verdict::Unreadable)
        return fail(CliExit::FileUnreadable, admission.reason);
    if (!admission.accepted())
        return fail(CliExit::HexRefused, admission.reason);
    // The worker converts the file again, as the window does, and reads records of up to
    // HexConversion::WindowRecordBytes: a file of longer records reaches it as the same image in
    // 16-byte records.
    QString workerPath = admission.path;
    QTemporaryFile shortRecords(QDir::temp().filePath(QStringLiteral("zelvan-cli-XXXXXX.hex")));
    if (admission.longestRecord > HexConversion::WindowRecordBytes) {
        const QByteArray text = hexFileText(image.readAll(), HexConversion::ImageFirstAddress);
        if (!image.seek(0) || !shortRecords.open() || shortRecords.write(text) != text.size() ||
            !shortRecords.flush())
            return fail(CliExit::FileUnreadable,
                        QStringLiteral("cannot write a temporary copy of %1 in 16-byte records: %2")
                            .arg(command.hexFile, shortRecords.errorString()));
        shortRecords.close();
        workerPath = shortRecords.fileName();
    }

    BoardChoice choice;
    {
        BoardConnection scout(library);
        choice = chooseBoards(scout.boards(), command.boards, command.all);
    }
    if (choice.exitCode != CliExit::Success)
        return fail(choice.exitCode, choice.error);
    // A stop while the boards were looked for came before anything listens for it below.
    if (stop.received())
        return fail(CliExit::Interrupted, QStringLiteral("interrupted before any board was touched"));

    BoardFlash::Plan plan;
    plan.hexPath = workerPath;
    plan.imageBytes = admission.imageBytes;
    plan.verify = command.verify;
    plan.bootEntry = command.bootEntry();
    QTextStream out(stdout);
    out << "zelvan-cli: writing " << QFileInfo(admission.path).fileName() << " (" << plan.imageBytes
        << " bytes, " << ProgressText::blockCount(plan.blocks()) << ") into "
        << choice.serialNumbers.join(QStringLiteral(", "))
        << (plan.verify ? QStringLiteral(", verifying each") : QString()) << Qt::endl;

    FlashRun run(library, choice.serialNumbers, plan);
    const bool terminal = Terminal::isTerminal(Terminal::Stream::Output);
    FlashView view(
        run, terminal && !command.quiet ? FlashView::Style::ProgressBars : FlashView::Style::LinePerBoard,
        out);
    QObject::connect(&stop, &StopSignal::stopRequested, &run, [&run, &view] {
        // A second Ctrl+C changes nothing: the boards are already on their way to a boundary.
        if (run.isStopped())
            return;
        view.note(QStringLiteral("zelvan-cli: interrupted; stopping every board at its next block boundary"));
        run.stop();
    });
    run.run();
    view.printSummary();
    return run.exitCode();
}
