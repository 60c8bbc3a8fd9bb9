// zelvan-vboard: one virtual Zelvan board on a pseudo-terminal, for serial terminals and STM32 flashers
// on this machine; or, with --usbip, virtual boards as USB devices of the kernel's vhci-hcd.
#include "tools/zelvan-vboard/PseudoTerminal.h"
#include "tools/zelvan-vboard/PtyBoardLink.h"
#include "tools/zelvan-vboard/UsbIpMode.h"
#include "tools/zelvan-vboard/VboardOptions.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QTextStream>
#include <QTimer>
#include <atomic>
#include <csignal>

namespace {

constexpr int ExitStopped = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
// The signal handler only sets the flag. This timer polls it every 20 ms and quits the event loop
// from the main thread, so a stop is acted on within about 20 ms once the loop runs.
constexpr int StopCheckIntervalMs = 20;

std::atomic<bool> s_StopRequested{false};
// Only a lock-free atomic may be written from a signal handler, so the build stops if this
// platform cannot provide one.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

void onStopSignal(int)
{
    // Nothing else happens here, because Qt calls are not async-signal-safe; the actual quit is
    // done by the timer.
    s_StopRequested = true;
}

int fail(int code, const QString &text)
{
    QTextStream(stderr) << "zelvan-vboard: " << text << '\n';
    return code;
}

bool saveFlash(const QString &path, const QByteArray &flash, QString *error)
{
    // QSaveFile replaces the target only on commit(), so a failed open, a short write or a failed
    // commit all leave any existing file untouched and are reported with errorString().
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(flash) != flash.size() || !file.commit()) {
        *error = QStringLiteral("cannot save the flash to %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvan-vboard"));

    VboardOptions options;
    QString message;
    switch (VboardOptions::parse(QCoreApplication::arguments(), &options, &message)) {
    case VboardOptions::Outcome::Help:
        QTextStream(stdout) << message;
        return ExitStopped;
    case VboardOptions::Outcome::UsageError:
        return fail(ExitUsage, message + QStringLiteral("\nTry 'zelvan-vboard --help'."));
    case VboardOptions::Outcome::Run:
        break;
    }

    // Handlers are installed before either mode starts. A signal that arrives during start-up sets
    // the flag, and the loop quits on its first timer tick.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGHUP, onStopSignal);
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, &app, [] {
        if (s_StopRequested)
            QCoreApplication::quit();
    });
    stopCheck.start(StopCheckIntervalMs);

    if (options.usbip) {
        UsbIpMode mode(options.controlPath, options.hostBytesDir);
        if (!mode.start(&message))
            return fail(ExitFailed, message);
        app.exec();
        // stop() detaches the boards after the loop ends, and this mode always exits with 0 once
        // started.
        mode.stop();
        return ExitStopped;
    }

    PseudoTerminal terminal;
    if (!terminal.open(&message))
        return fail(ExitFailed, QStringLiteral("no pseudo-terminal: %1").arg(message));
    // Declared after the terminal, so it is destroyed first.
    PtyBoardLink link(options.timeMode, options.flashImage, terminal);
    if (!link.start(options.bootloader, &message))
        return fail(ExitFailed, message);

    int exitCode = ExitStopped;
    // A failure is reported, sets exit code 1 and ends the loop; the flash is still saved
    // afterwards.
    QObject::connect(&link, &PtyBoardLink::failed, &app, [&exitCode](const QString &reason) {
        fail(ExitFailed, reason);
        exitCode = ExitFailed;
        QCoreApplication::quit();
    });
    // The path alone on the first line, for scripts; the rest for people.
    QTextStream(stdout) << terminal.slavePath() << Qt::endl;
    QTextStream(stderr) << "zelvan-vboard: virtual board "
                        << (options.bootloader ? "in its system bootloader (8E1)"
                                               : "running its firmware (8N1)")
                        << (options.flashImage.isEmpty() ? ", flash erased" : "")
                        << (options.timeMode == VirtualBridge::TimeMode::Instant ? ", instant"
                                                                                 : ", real time")
                        << ", 115200 baud, on " << terminal.slavePath() << "; Ctrl+C ends" << Qt::endl;
    app.exec();

    // The flash is saved on every end of the loop, including after a failure. A save error turns
    // the exit code into 1 whatever exitCode held.
    if (!options.flashOutPath.isEmpty()) {
        if (!saveFlash(options.flashOutPath, link.flash(), &message))
            return fail(ExitFailed, message);
        QTextStream(stderr) << "zelvan-vboard: flash saved to " << options.flashOutPath << '\n';
    }
    return exitCode;
}
