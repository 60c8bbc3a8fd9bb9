// zelvan-cli: lists Zelvan boards, writes firmware into them (several at once), resets them and shows
// their debug output, without a window, through the bridge back end that ZELVAN_BRIDGE chooses.
#include "platform/StopSignal.h"
#include "backends/ProcessBridge.h"
#include "tools/zelvan-cli/CommandLine.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvan-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELVAN_VERSION));
    // The diagnostic log is for developers (QT_LOGGING_RULES="default.debug=true" shows it); warnings
    // and errors, such as an unknown back end, still reach standard error.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    CliCommand command;
    int exitCode = 0;
    if (!parseCommandLine(QCoreApplication::arguments(), &command, &exitCode))
        return exitCode;
    if (const QString refusal = processBridgeRefusal(); !refusal.isEmpty()) {
        QTextStream(stderr) << "zelvan-cli: " << refusal << '\n';
        return CliExit::Usage;
    }
    BridgeLibrary &library = processBridge();
    // A write, a console, a read and an unprotect have something to end in order; Ctrl+C ends the others
    // at once.
    switch (command.name) {
    case CliCommand::Name::List:
        return runList(command, library);
    case CliCommand::Name::Flash: {
        StopSignal stop;
        return runFlash(command, library, stop);
    }
    case CliCommand::Name::Reset:
        return runReset(command, library);
    case CliCommand::Name::Console: {
        StopSignal stop;
        return runConsole(command, library, stop);
    }
    case CliCommand::Name::Read: {
        StopSignal stop;
        return runRead(command, library, stop);
    }
    case CliCommand::Name::Unprotect: {
        StopSignal stop;
        return runUnprotect(command, library, stop);
    }
    }
    return exitCode;
}
