// zelvan-cli console: the board's output on standard output (and in a log file) as the worker delivers
// it, until Ctrl+C, SIGTERM, the end of the standard input, or the board going away.
#include "app/StopSignal.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ConsoleStream.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/OpenBoard.h"
#include "tools/zelvan-cli/WaitingBytes.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <memory>
#include <unistd.h>

int runConsole(const CliCommand &command, BridgeLibrary &library, StopSignal &stop)
{
    QFile logFile(command.logFile);
    if (!command.logFile.isEmpty() && !logFile.open(QIODevice::WriteOnly | QIODevice::Append)) {
        QTextStream(stderr) << "zelvan-cli: cannot write the log file " << command.logFile << ": "
                            << logFile.errorString() << '\n';
        return CliExit::FileUnreadable;
    }
    BoardConnection connection(library);
    const int opened = openChosenBoard(connection, command.boards);
    if (opened != CliExit::Success)
        return opened;
    KZ_SI_USBXpressDev &worker = connection.worker();
    worker.setTLVMode(command.tlv);

    QFile standardOutput;
    standardOutput.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    ConsoleStream screen(standardOutput,
                         terminal ? ConsoleStream::Markers::Keep : ConsoleStream::Markers::Strip,
                         command.timestamps);
    std::unique_ptr<ConsoleStream> log;
    if (logFile.isOpen())
        log = std::make_unique<ConsoleStream>(logFile, ConsoleStream::Markers::Strip, command.timestamps);

    QEventLoop loop;
    int exitCode = CliExit::Success;
    QObject::connect(&worker, &KZ_SI_USBXpressDev::SIGNAL_newDataAvailable, &loop, [&](quint8 DataType) {
        const QByteArray bytes = takeWaiting(worker, DataType);
        if (bytes.isEmpty())
            return;
        screen.write(bytes);
        if (log)
            log->write(bytes);
    });
    QObject::connect(&worker, &KZ_SI_USBXpressDev::SIGNAL_connectionClosed, &loop, [&] {
        QTextStream(stderr) << "\nzelvan-cli: the board " << connection.serialNumber() << " went away\n";
        exitCode = CliExit::NoSuchBoard;
        loop.quit();
    });
    QObject::connect(&stop, &StopSignal::stopRequested, &loop, &QEventLoop::quit);
    // Input is not sent to the board; its end (Ctrl+D, a closed pipe) ends the console.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            loop.quit();
    });
    // A stop while the board was opened came before the loop listened for it.
    if (!stop.received())
        loop.exec();
    return exitCode;
}
