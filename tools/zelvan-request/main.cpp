// zelvan-request: asks the running zelvan-loader to write an Intel HEX file into the board it is
// connected to, through the shared-memory block, and reports the result in words and in its exit code.
#include "firmware/HexFileAdmission.h"
#include "firmware/IntelHexConverter.h"
#include "ipc/ProgrammerBlock.h"
#include "tools/helpwrap/HelpWrap.h"
#include "tools/zelvan-request/ExitCode.h"
#include "tools/zelvan-request/FlashRequest.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <QTextStream>
#include <csignal>

namespace {

// Five minutes by default; the limit is 24 * 60 * 60 = 86400 seconds (one day), which still fits
// when turned into milliseconds as a qint64.
constexpr int DefaultTimeoutSeconds = 300;
constexpr int MaxTimeoutSeconds = 24 * 60 * 60;

// Only sets the atomic flag, as a signal handler may do little else; the polling loops in
// FlashRequest see it, withdraw the request and end with ExitInterrupted.
void onStopSignal(int)
{
    FlashRequest::s_Interrupted = true;
}

// Prints the reason to standard error with the program's prefix and hands the code back, so each
// check in main can end with a single return.
int fail(ExitCode code, const QString &text)
{
    QTextStream(stderr) << "zelvan-request: " << text << '\n';
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvan-request"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELVAN_VERSION));
    // The file check's diagnostic log is for developers (QT_LOGGING_RULES="default.debug=true" shows it).
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Asks the running zelvan-loader to write an Intel HEX file into the board it is connected "
        "to, and waits for the result. The file is checked first, as zelvan-cli flash checks it: a file "
        "that is no sound Intel HEX file, or lacks its end-of-file record, is refused before the loader is "
        "asked.\n\n"
        "Exit codes: 0 written, 1 write failed, 2 usage error (or the file missing or refused), 3 no running "
        "loader, 4 no result in time, 5 loader busy with another request, 6 interrupted."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption allowNoEof(
        QStringLiteral("allow-no-eof"),
        QStringLiteral(
            "Ask for a file that lacks its end-of-file record all the same (it may be cut short)."));
    parser.addOption(allowNoEof);
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Wait at most <seconds> for the result (default %1).").arg(DefaultTimeoutSeconds),
        QStringLiteral("seconds"), QString::number(DefaultTimeoutSeconds));
    parser.addOption(timeout);
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The Intel HEX file to write."),
                                 QStringLiteral("FILE.hex"));

    // parse() rather than process(): process() would print and exit with status 1 on its own,
    // which scripts would read as ExitWriteFailed instead of ExitUsage.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(ExitUsage, parser.errorText() + QStringLiteral("\nTry 'zelvan-request --help'."));
    // Help and version count as success and print to standard output.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        QTextStream(stdout) << programHelp(parser);
        return ExitWritten;
    }
    if (parser.isSet(version)) {
        QTextStream(stdout) << QCoreApplication::applicationName() << ' '
                            << QCoreApplication::applicationVersion() << '\n';
        return ExitWritten;
    }
    if (parser.positionalArguments().size() != 1)
        return fail(ExitUsage, QStringLiteral("expects exactly one HEX file\nTry 'zelvan-request --help'."));
    bool validTimeout = false;
    // toInt() rejects text that is no number, and the range check rejects values such as 0 or
    // 90000, so the deadline is always between one second and one day.
    const int timeoutSeconds = parser.value(timeout).toInt(&validTimeout);
    if (!validTimeout || timeoutSeconds < 1 || timeoutSeconds > MaxTimeoutSeconds)
        return fail(ExitUsage, QStringLiteral("--timeout takes a number of seconds from 1 to %1, not \"%2\"")
                                   .arg(MaxTimeoutSeconds)
                                   .arg(parser.value(timeout)));

    // The loader runs in another folder, so it gets the absolute path.
    QTemporaryFile image;
    // image stays in scope until main returns, so it lasts through the whole request.
    const HexFileAdmission admission =
        admitHexFile(parser.positionalArguments().first(), parser.isSet(allowNoEof), &image);
    if (!admission.accepted())
        return fail(ExitUsage, admission.reason);
    const QString path = admission.path;
    // Only a note: the file is still sent, and the loader is left to refuse it.
    if (admission.longestRecord > HexConversion::WindowRecordBytes)
        QTextStream(stderr) << "zelvan-request: note: " << parser.positionalArguments().first()
                            << " holds records of " << admission.longestRecord
                            << " data bytes; the loader reads records of at most "
                            << HexConversion::WindowRecordBytes
                            << " and refuses the file (export it again with 16-byte records, or write it "
                               "with zelvan-cli flash)\n";
    // fits() counts UTF-8 bytes plus the terminating NUL, so a path of exactly Path2HexfileSize
    // bytes is refused; that is why the message gives one less as the maximum.
    if (!FlashRequest::fits(path))
        return fail(ExitUsage,
                    QStringLiteral("the path is too long for the loader (%1 bytes in UTF-8, at most %2): %3")
                        .arg(path.toUtf8().size())
                        .arg(Path2HexfileSize - 1)
                        .arg(path));

    // Installed only now: before this, Ctrl+C ends the program at once, and there is not yet a
    // request that would need withdrawing.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    // One deadline covers both calls. With the default 300 s, the wait in start() for a previous
    // result to clear and the wait in finish() for the answer share 300000 ms.
    const QDeadlineTimer deadline(qint64(timeoutSeconds) * 1000);
    FlashRequest request{QString::fromLatin1(ProgrammerBlockKey)};
    QString message;
    // On failure no request was raised, so finish() is not called and there is nothing to
    // withdraw.
    ExitCode code = request.start(path, deadline, &message);
    if (code != ExitWritten)
        return fail(code, message);
    // The board is named only when the loader reported it as connected and gave it a name;
    // Qt::endl flushes the line so it appears before the possibly long wait.
    QTextStream(stdout) << "zelvan-request: asked the loader to write " << path
                        << (request.isBoardConnected() && !request.boardName().isEmpty()
                                ? QStringLiteral(" into the board \"%1\"").arg(request.boardName())
                                : QString())
                        << "; waiting for the result (at most " << timeoutSeconds << " s)" << Qt::endl;
    // finish() withdraws the request whatever it returns, so a timeout or interrupt leaves no
    // request pending at the loader.
    code = request.finish(deadline, &message);
    if (code != ExitWritten)
        return fail(code, message);
    QTextStream(stdout) << "zelvan-request: " << message << '\n';
    return ExitWritten;
}
