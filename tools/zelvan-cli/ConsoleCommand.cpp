// zelvan-cli console: the board's output on standard output (and in a log file) as the worker delivers
// it, until Ctrl+C, SIGTERM or SIGHUP, the time given, the board going away or the log file failing. Its
// standard input is not read: started from cron or a service it is /dev/null, which must not end it.
#include "platform/StopSignal.h"
#include "platform/Terminal.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ConsoleStream.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/OpenBoard.h"
#include "tools/zelvan-cli/WaitingBytes.h"
#include "usb/ConsoleDataType.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTextStream>
#include <QTimer>
#include <memory>

namespace {

constexpr int NoFramesNoticeMs = 2000;
constexpr int FrameCheckMs = 250;

} // namespace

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
    standardOutput.open(fileno(stdout), QIODevice::WriteOnly | QIODevice::Unbuffered);
    const bool terminal = Terminal::isTerminal(Terminal::Stream::Output);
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
        if (log && !log->write(bytes) && exitCode == CliExit::Success) {
            QTextStream(stderr) << "\nzelvan-cli: cannot write the log file " << command.logFile << ": "
                                << logFile.errorString() << '\n';
            exitCode = CliExit::FileUnreadable;
            loop.quit();
        }
    });
    QObject::connect(&worker, &KZ_SI_USBXpressDev::SIGNAL_connectionClosed, &loop, [&] {
        QTextStream(stderr) << "\nzelvan-cli: the board " << connection.serialNumber() << " went away\n";
        exitCode = CliExit::NoSuchBoard;
        loop.quit();
    });
    QObject::connect(&stop, &StopSignal::stopRequested, &loop, &QEventLoop::quit);
    // A board that sends plain text shows nothing in TLV mode: said once, after two seconds of bytes
    // without a single frame.
    bool framesSeen = false;
    QElapsedTimer sinceFirstByte;
    QTimer frameCheck;
    QObject::connect(
        &worker, &KZ_SI_USBXpressDev::SIGNAL_newDataAvailable, &frameCheck,
        [&](quint8 DataType) { framesSeen = framesSeen || DataType == ConsoleDataType::Decoded; });
    QObject::connect(&frameCheck, &QTimer::timeout, &loop, [&] {
        if (framesSeen) {
            frameCheck.stop();
        } else if (!sinceFirstByte.isValid()) {
            if (worker.bytesReceived() > 0)
                sinceFirstByte.start();
        } else if (sinceFirstByte.elapsed() >= NoFramesNoticeMs) {
            QTextStream(stderr) << "zelvan-cli: the board's output holds no TLV frames ("
                                << worker.bytesReceived() << " bytes in " << NoFramesNoticeMs / 1000
                                << " s); without --tlv its text is shown\n";
            frameCheck.stop();
        }
    });
    if (command.tlv)
        frameCheck.start(FrameCheckMs);
    QTimer timeUp;
    timeUp.setSingleShot(true);
    QObject::connect(&timeUp, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (command.seconds > 0)
        timeUp.start(command.seconds * 1000);
    // A stop while the board was opened came before the loop listened for it.
    if (!stop.received())
        loop.exec();
    return exitCode;
}
