// zelvan-board-check: lists the Zelvan bridges it sees and checks one board (its output, its system
// bootloader, its restart into the firmware) without erasing or writing anything; for bug reports.
#include "backends/ProcessBridge.h"
#include "platform/StopSignal.h"
#include "tools/helpwrap/HelpWrap.h"
#include "tools/zelvan-board-check/BoardCheck.h"
#include "tools/zelvan-board-check/BridgeListing.h"
#include "tools/zelvan-board-check/DiagnosticOutput.h"
#include "tools/zelvan-board-check/ExitCode.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <algorithm>

namespace {

// Writes the message and a pointer to --help on standard error and returns ExitUsage (2), so each
// caller can end main with return usage(...).
int usage(const QString &text)
{
    QTextStream(stderr) << "zelvan-board-check: " << text << "\nTry 'zelvan-board-check --help'.\n";
    return ExitUsage;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvan-board-check"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELVAN_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the Zelvan boards' USB bridges, then checks one board: resets it and shows what it says for "
        "two seconds, restarts it into its system bootloader, syncs, reads the product ID and the option "
        "bytes "
        "(read and write protection, which make a flash fail), and restarts it into its firmware. Nothing is "
        "erased or written. The bridge back end is the one ZELVAN_BRIDGE "
        "names (unset: real boards over USB).\n\n"
        "Exit codes: 0 every step passed, 1 a step failed, 2 usage error or no such bridge, 3 no bridge, "
        "4 interrupted (Ctrl+C, SIGTERM or SIGHUP; the board is restarted into its firmware first)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Also show the worker's routine status lines on standard "
                                                    "error (its error lines are always shown)."));
    parser.addOption(verbose);
    parser.addPositionalArgument(QStringLiteral("serial"),
                                 QStringLiteral("Serial number of the board to check; needed when several "
                                                "bridges are plugged in."),
                                 QStringLiteral("[SERIAL]"));
    // parse() rather than process() leaves the exit code of a bad option to this tool (2), and
    // help and version are answered by hand below.
    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << programHelp(parser);
        return ExitPassed;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        QTextStream(stdout) << "zelvan-board-check " << QCoreApplication::applicationVersion() << '\n';
        return ExitPassed;
    }
    if (parser.positionalArguments().size() > 1)
        return usage(QStringLiteral("expects at most one serial number"));
    // Set up before the back end is asked for anything, so every diagnostic line from here on
    // passes through the handler: escapes stripped unless standard error is a terminal, status
    // lines only with --verbose.
    routeDiagnostics(parser.isSet(verbose));
    // A non-empty refusal means the chosen back end cannot be used. It is reported as a usage
    // error before any bridge is listed.
    if (const QString refusal = processBridgeRefusal(); !refusal.isEmpty()) {
        QTextStream(stderr) << "zelvan-board-check: " << refusal << '\n';
        return ExitUsage;
    }

    QTextStream out(stdout);
    out << "zelvan-board-check " << QCoreApplication::applicationVersion() << ", bridge back end \""
        << processBridgeName() << "\"\n";
    BridgeLibrary &library = processBridge();
    BridgeDiagnostics *diagnostics = processBridgeDiagnostics();
    // The list is in device number order, so the index printed below is that device number.
    const QList<ListedBridge> bridges = listBridges(library, diagnostics);
    if (bridges.isEmpty()) {
        out << "No bridge found: no Zelvan board is plugged in (or its USB IDs are not known: "
               "ZELVAN_USB_IDS).\n";
        return ExitNoBridge;
    }
    out << "Bridges:\n";
    for (int i = 0; i < bridges.size(); ++i)
        out << "  " << i << ": " << describe(bridges.at(i)) << '\n';

    QString serialNumber;
    if (!parser.positionalArguments().isEmpty()) {
        serialNumber = parser.positionalArguments().constFirst();
        // A named serial must be one of the listed bridges. Otherwise the run ends with exit 2
        // before any board is opened.
        const bool known = std::any_of(bridges.begin(), bridges.end(), [&](const ListedBridge &bridge) {
            return bridge.serialNumber == serialNumber;
        });
        if (!known)
            return usage(QStringLiteral("no bridge with serial number \"%1\"").arg(serialNumber));
    } else if (bridges.size() > 1) {
        return usage(
            QStringLiteral("%1 bridges are plugged in; name one by its serial number").arg(bridges.size()));
    } else {
        serialNumber = bridges.constFirst().serialNumber;
    }
    out << "Board " << serialNumber << ":\n";
    // Flushed so the listing and the board header are out before the check starts, since its steps
    // wait seconds on the board.
    out.flush();

    // Opened as zelvan-cli opens a board: after the worker's first list, by its serial number.
    // From here a stop ends the check in order: the board runs its firmware again before the tool ends.
    StopSignal stop;
    BoardConnection connection(library);
    BoardCheck check(connection.worker(), out, stop);
    const auto listed = std::find_if(bridges.begin(), bridges.end(), [&](const ListedBridge &bridge) {
        return bridge.serialNumber == serialNumber;
    });
    // find_if always finds the serial here, because it was either checked against the list or
    // taken from it. Its position is the device number: a serial listed as 1 gives number 1.
    const quint32 number = quint32(listed - bridges.begin());
    // If the open fails, no step runs and the verdict is "a step failed"; a stop received
    // meanwhile still wins below.
    bool passed = check.open(connection.open(serialNumber), diagnostics, number);
    if (passed) {
        // The step is called before passed is tested, so && cannot skip it after an earlier
        // failure. Every step runs and the verdict keeps the first failure.
        passed = check.reset() && passed;
        // A stop is only checked between steps. The step in progress finishes, then the rest are
        // skipped.
        if (!stop.received())
            passed = check.bootloader() && passed;
        if (!stop.received())
            passed = check.protection() && passed;
        if (!stop.received())
            passed = check.firmware() && passed;
    }
    // A stop outranks any step result: the board is restarted into its firmware and the exit is 4,
    // even when a step had failed.
    if (stop.received()) {
        check.restartAfterStop();
        out << "Verdict: interrupted; the board was restarted into its firmware\n";
        return ExitInterrupted;
    }
    out << "Verdict: " << (passed ? "every step passed" : "a step failed, see above") << '\n';
    return passed ? ExitPassed : ExitStepFailed;
}
