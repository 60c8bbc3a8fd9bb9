// zelvan-cli flash: the file is checked and converted once, before any board is touched; then every
// chosen board is written at the same time.
#include "app/StopSignal.h"
#include "firmware/HexFileCheck.h"
#include "firmware/IntelHexConverter.h"
#include "tools/zelvan-cli/BoardChoice.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/FlashRun.h"
#include "tools/zelvan-cli/FlashView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTextStream>
#include <unistd.h>

namespace {

struct ConversionFailure
{
    qint8 code;
    const char *reason;
};

constexpr ConversionFailure ConversionFailures[] = {
    {HexConversion::FileMissing, "the file does not exist"},
    {HexConversion::FileUnreadable, "the file cannot be opened for reading"},
    {HexConversion::NotHexFile, "line %1 does not begin with ':', so it is no HEX file"},
    {HexConversion::ImageFileError, "the temporary image file cannot be written"},
    {HexConversion::BadRecord,
     "line %1 is malformed (no ':', a wrong length, or a character that is no hex digit)"},
    {HexConversion::BadChecksum, "the checksum of line %1 is wrong (%2 in the file, %3 computed)"},
    {HexConversion::OutOfRange, "line %1 holds data outside 0x08000000 to 0x080FFFFF"},
    {HexConversion::Overlap, "line %1 writes an address that an earlier record wrote"},
};

QString hexByte(quint8 value)
{
    return QString::asprintf("0x%02X", value);
}

QString conversionReason(qint8 code, const HexConversionDetails &details = HexConversionDetails())
{
    if (code == HexConversion::NotHexFile && details.failedLineMissing)
        return QStringLiteral("it has only %1 lines, and the first three lines of a HEX file begin with ':'")
            .arg(details.failedLine - 1);
    for (const ConversionFailure &failure : ConversionFailures) {
        if (failure.code != code)
            continue;
        QString reason = QString::fromLatin1(failure.reason);
        reason.replace(QLatin1String("%1"), QString::number(details.failedLine));
        reason.replace(QLatin1String("%2"), hexByte(details.checksumRead));
        return reason.replace(QLatin1String("%3"), hexByte(details.checksumComputed));
    }
    return QStringLiteral("unknown conversion result");
}

int fail(int exitCode, const QString &text)
{
    QTextStream(stderr) << "zelvan-cli: " << text << '\n';
    return exitCode;
}

} // namespace

int runFlash(const CliCommand &command, BridgeLibrary &library, StopSignal &stop)
{
    const QFileInfo file(command.hexFile);
    if (!file.exists())
        return fail(CliExit::FileUnreadable, QStringLiteral("file not found: %1").arg(command.hexFile));
    if (!file.isFile())
        return fail(CliExit::FileUnreadable, QStringLiteral("not a file: %1").arg(command.hexFile));
    if (file.size() > HexFileCheck::MaxHexFileSize)
        return fail(CliExit::FileUnreadable,
                    QStringLiteral("too large for a HEX file (%1 bytes, at most %2): %3")
                        .arg(file.size())
                        .arg(HexFileCheck::MaxHexFileSize)
                        .arg(command.hexFile));
    if (file.size() == 0)
        return fail(CliExit::HexRefused, QStringLiteral("%1 is empty").arg(command.hexFile));
    const QString path = QDir::cleanPath(file.absoluteFilePath());
    QFile hexFile(path);
    QTemporaryFile image;
    HexConversionDetails details;
    const qint8 converted = convertHexFileToImage(&hexFile, &image, &details);
    if (converted == HexConversion::FileMissing || converted == HexConversion::FileUnreadable)
        return fail(CliExit::FileUnreadable,
                    QStringLiteral("cannot read %1: %2").arg(command.hexFile, conversionReason(converted)));
    if (converted != HexConversion::Success)
        return fail(CliExit::HexRefused,
                    QStringLiteral("%1 is refused by the HEX conversion with code %2: %3")
                        .arg(command.hexFile)
                        .arg(converted)
                        .arg(conversionReason(converted, details)));
    if (image.size() == 0)
        return fail(CliExit::HexRefused, QStringLiteral("%1 holds no data to write").arg(command.hexFile));
    // A download or a copy cut short loses its last record first.
    if (!details.endOfFileRecord && !command.allowNoEof)
        return fail(CliExit::HexRefused,
                    QStringLiteral("%1 has no end-of-file record: the file may be cut short (--allow-no-eof "
                                   "writes it all the same)")
                        .arg(command.hexFile));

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
    plan.hexPath = path;
    plan.imageBytes = image.size();
    plan.verify = command.verify;
    plan.bootEntry = command.bootEntry();
    QTextStream out(stdout);
    out << "zelvan-cli: writing " << file.fileName() << " (" << plan.imageBytes << " bytes, " << plan.blocks()
        << " blocks) into " << choice.serialNumbers.join(QStringLiteral(", "))
        << (plan.verify ? QStringLiteral(", verifying each") : QString()) << Qt::endl;

    FlashRun run(library, choice.serialNumbers, plan);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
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
