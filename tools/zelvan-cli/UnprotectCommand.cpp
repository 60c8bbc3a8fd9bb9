// zelvan-cli unprotect: lifts the STM32's read and write protection where it is on, board after board.
// What is on is read from the option bytes first, so that a board without read protection is not erased
// for nothing; after each lift the board is restarted into its bootloader and looked at again.
#include "firmware/BootloaderProtocol.h"
#include "platform/StopSignal.h"
#include "platform/Terminal.h"
#include "tools/zelvan-cli/BoardChoice.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/BootloaderSession.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/Confirmation.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/OpenBoard.h"
#include "usb/BootLinesAdvice.h"

#include <QTextStream>

namespace {

using Result = BootloaderSession::Result;
using namespace BootloaderProtocol;

// What one look through the bootloader found; both flags start false and are overwritten whole by
// each successful lookAt.
struct Protection
{
    bool readProtected = false;
    bool writeProtected = false; // known only without read protection
};

// The exit code and the text printed after the board's serial number for one board.
struct Outcome
{
    int exitCode = CliExit::Success;
    QString text;
};

// The option bytes tell the write protection; a refused Read Memory tells the read protection.
Result lookAt(BootloaderSession &session, Protection *protection)
{
    QByteArray optionBytes;
    const Result result = session.readMemory(OptionBytesAddress, OptionBytesSize, &optionBytes);
    // Only CommandRefused means read protection; any other failure (silent, gone, stopped) is
    // returned and leaves *protection as it was.
    if (result == Result::CommandRefused) {
        *protection = Protection{true, false};
        return Result::Ok;
    }
    if (result != Result::Ok)
        return result;
    *protection = Protection{};
    // Every second byte from WrpOffset up to OptionBytesSize is checked and the bytes between are
    // skipped; any checked byte other than 0xFF sets write protection, so one 0xFE is enough.
    for (int wrp = WrpOffset; wrp < OptionBytesSize; wrp += 2)
        protection->writeProtected = protection->writeProtected || quint8(optionBytes.at(wrp)) != 0xFF;
    return Result::Ok;
}

// What is still on after the run, for the user to lift next (or knowingly keep).
QString leftOn(const Protection &protection)
{
    // Read protection is named first because while it is on the write protection cannot be known;
    // both off gives an empty string, which the caller drops.
    if (protection.readProtected)
        return QStringLiteral("read protection still on (zelvan-cli unprotect --read lifts it and erases the "
                              "whole flash)");
    if (protection.writeProtected)
        return QStringLiteral("write protection still on (zelvan-cli unprotect --write lifts it; the flash "
                              "stays as it is)");
    return QString();
}

// Maps a session result to an exit code and a sentence ending in during; linesFailure is used only
// for LinesNotDriven.
Outcome failed(Result result, const QString &during, const QString &linesFailure = QString())
{
    switch (result) {
    case Result::Ok:
        break;
    case Result::CommandRefused:
    case Result::Refused:
        return {CliExit::WriteFailed, QStringLiteral("the bootloader refused %1").arg(during)};
    case Result::Silent:
        return {CliExit::BootloaderSilent, QStringLiteral("the bootloader did not answer %1").arg(during)};
    case Result::LinesNotDriven:
        return {CliExit::WriteFailed,
                QStringLiteral("nothing was changed: %1").arg(bootLinesRefusal(linesFailure))};
    case Result::Gone:
        return {CliExit::NoSuchBoard,
                QStringLiteral("the board went away %1; plug it in again and run zelvan-cli unprotect once "
                               "more to see what protection is left")
                    .arg(during)};
    case Result::Stopped:
        // How the board was left is said once the session has ended.
        return {CliExit::Interrupted, QStringLiteral("interrupted %1").arg(during)};
    }
    // Reached for Ok: the text is during alone, still with WriteFailed.
    return {CliExit::WriteFailed, during};
}

// The result of one protection change followed by a fresh look.
struct Lift
{
    Result result = Result::Ok;
    bool commandDone = false; // the bootloader acknowledged the command's work: the change is made
};

// Sends the command, restarts into the bootloader and looks at the protection again.
Lift lift(BootloaderSession &session, quint8 command, Protection *protection)
{
    Lift lifted;
    const Result result = session.changeProtection(command);
    // The chip resets once the option bytes are written, whatever the line made of its answer: an answer
    // lost or garbled is judged by what the board shows afterwards.
    const bool answerUnclear =
        result == Result::Silent || result == Result::CommandRefused || result == Result::Refused;
    // LinesNotDriven, Gone and Stopped return at once without re-entering the bootloader, and
    // commandDone stays false.
    if (result != Result::Ok && !answerUnclear) {
        lifted.result = result;
        return lifted;
    }
    lifted.commandDone = result == Result::Ok;
    // The chip has reset after the option bytes were written, so the bootloader must be entered
    // again before the option bytes can be read.
    Result looked = session.enter();
    if (looked == Result::Ok)
        looked = lookAt(session, protection);
    // A clear look wins over an unclear answer: Silent, then enter Ok and lookAt Ok, gives Ok, and
    // the caller judges by the fresh flags; if the look also fails, the first answer's result is
    // kept.
    lifted.result = answerUnclear && looked != Result::Ok ? result : looked;
    return lifted;
}

// A lift whose command went through but whose look afterwards did not: what was done is said first, then
// what was not.
Outcome afterDone(Result result, const QStringList &done, const QString &notDone)
{
    Outcome outcome = failed(result, QStringLiteral("after that"));
    if (result == Result::Stopped)
        outcome.text = QStringLiteral("interrupted after that");
    // Done items, the failure and notDone joined by "; ", e.g. done {"write protection lifted"}
    // with Silent gives "write protection lifted; the bootloader did not answer after that; the
    // protection was not looked at again".
    outcome.text = (done + QStringList{outcome.text, notDone}).join(QStringLiteral("; "));
    return outcome;
}

// Said of a board whose BOOT0 was set by hand, once the session has ended.
QString byHandEnding(BootloaderSession::Ending ending)
{
    // Open and Restarted give an empty string, so unprotectBoard can add its own text about a
    // restart.
    switch (ending) {
    case BootloaderSession::Ending::StartedByGo:
        return QStringLiteral("its firmware started by the bootloader's Go");
    case BootloaderSession::Ending::GoUnanswered:
        return QStringLiteral("the bootloader did not take the Go (nothing to start): the board stays in its "
                              "bootloader; set BOOT0 back and press reset");
    case BootloaderSession::Ending::LeftInBootloader:
        return QStringLiteral("the board stays in its bootloader: set BOOT0 back and press reset");
    case BootloaderSession::Ending::Open:
    case BootloaderSession::Ending::Restarted:
        break;
    }
    return QString();
}

Outcome unprotectSession(BootloaderSession &session, bool liftRead, bool liftWrite);

// Each board gets its own connection and session; every open failure returns with nothing changed
// and an exit code of its own.
Outcome unprotectBoard(BridgeLibrary &library, const QString &serialNumber, bool liftRead, bool liftWrite,
                       BootEntry entry, StopSignal &stop)
{
    BoardConnection connection(library);
    switch (connection.open(serialNumber)) {
    case BoardConnection::Opened::Missing:
        return {CliExit::NoSuchBoard, QStringLiteral("not plugged in; nothing was changed")};
    case BoardConnection::Opened::Busy:
        return {CliExit::BoardBusy,
                QStringLiteral("another program holds the board open%1; nothing was changed")
                    .arg(holderNamed(connection))};
    case BoardConnection::Opened::Permission:
        return {CliExit::NoPermission, openRefusal(BoardConnection::Opened::Permission, serialNumber)};
    case BoardConnection::Opened::BusError:
        return {CliExit::NoSuchBoard, openRefusal(BoardConnection::Opened::BusError, serialNumber)};
    case BoardConnection::Opened::Yes:
        break;
    }
    BootloaderSession session(connection.worker(), &stop, entry);
    Outcome outcome = unprotectSession(session, liftRead, liftWrite);
    // leave runs whatever the outcome, and ending is read only after it, so the added text tells
    // how the board was finally left.
    session.leave();
    // BootloaderSilent without driven boot lines means BOOT0 was not set by hand, so the hint is
    // appended.
    if (outcome.exitCode == CliExit::BootloaderSilent && !bootLinesDriven(entry))
        outcome.text += QStringLiteral(": with --no-boot-lines, set BOOT0 and press reset before the run");
    // The by-hand text takes precedence; otherwise a restart is mentioned only on an interruption.
    const QString byHand = byHandEnding(session.ending());
    if (!byHand.isEmpty())
        outcome.text += QStringLiteral("; ") + byHand;
    else if (outcome.exitCode == CliExit::Interrupted &&
             session.ending() == BootloaderSession::Ending::Restarted)
        outcome.text += QStringLiteral("; the board restarted into its firmware");
    return outcome;
}

// Order is fixed: enter and look, lift read, then lift write, because write protection is seen
// only once read protection is off.
Outcome unprotectSession(BootloaderSession &session, bool liftRead, bool liftWrite)
{
    Protection protection;
    Result result = session.enter();
    if (result == Result::Ok)
        result = lookAt(session, &protection);
    // linesFailure is passed so that a LinesNotDriven failure can name the bridge's reason.
    if (result != Result::Ok)
        return failed(result, QStringLiteral("before anything was changed"), session.linesFailure());

    QStringList done;
    if (liftRead && protection.readProtected) {
        const Lift lifted = lift(session, CmdReadoutUnprotect, &protection);
        // The command was acknowledged, so the flash is already erased: that is reported before
        // the failed look.
        if (lifted.commandDone && lifted.result != Result::Ok)
            return afterDone(lifted.result,
                             {QStringLiteral("read protection lifted, the whole flash erased")},
                             liftWrite ? QStringLiteral("the write protection was neither looked at nor "
                                                        "lifted (zelvan-cli unprotect --write lifts it)")
                                       : QStringLiteral("the write protection was not looked at"));
        if (lifted.result != Result::Ok)
            return failed(lifted.result, QStringLiteral("while the read protection was lifted"));
        // lift refreshed protection through lookAt, so this is the chip's state after the change.
        if (protection.readProtected)
            return {CliExit::WriteFailed,
                    QStringLiteral("the read protection is still on after Readout Unprotect")};
        done << QStringLiteral("read protection lifted, the whole flash erased");
    } else if (liftRead) {
        done << QStringLiteral("no read protection");
    }
    // Only reachable with liftRead false: with liftRead true the read protection was lifted or the
    // function has already returned.
    if (liftWrite && protection.readProtected) {
        return {
            CliExit::ReadProtected,
            QStringLiteral("read-protected: the write protection cannot be lifted while the read protection "
                           "is on; zelvan-cli unprotect --read --write lifts both (and erases the whole "
                           "flash)")};
    }
    // After a read lift, writeProtected comes from the look that followed it, not from the first
    // look.
    if (liftWrite && protection.writeProtected) {
        const Lift lifted = lift(session, CmdWriteUnprotect, &protection);
        if (lifted.commandDone && lifted.result != Result::Ok)
            return afterDone(lifted.result, done + QStringList{QStringLiteral("write protection lifted")},
                             QStringLiteral("the protection was not looked at again"));
        if (lifted.result != Result::Ok)
            return failed(lifted.result, QStringLiteral("while the write protection was lifted"));
        if (protection.writeProtected)
            return {CliExit::WriteFailed,
                    QStringLiteral("the write protection is still on after Write Unprotect")};
        done << QStringLiteral("write protection lifted");
    } else if (liftWrite) {
        done << QStringLiteral("no write protection");
    }
    // A protection that was not asked for and is still on makes the next flash fail: it is said.
    const QString left = leftOn(protection);
    // E.g. with --read only, a write protection still on is added as its own item.
    if (!left.isEmpty())
        done << left;
    return {CliExit::Success, done.join(QStringLiteral("; "))};
}

} // namespace

// Chooses the boards, asks once for all of them, then lifts each in turn and prints one line per
// board.
int runUnprotect(const CliCommand &command, BridgeLibrary &library, StopSignal &stop)
{
    // Neither option: whatever protection is on.
    const bool liftRead = command.liftRead || !command.liftWrite;
    // Neither flag gives both true; --read alone gives liftRead true and liftWrite false.
    const bool liftWrite = command.liftWrite || !command.liftRead;
    QTextStream err(stderr);
    // askYesNo needs a terminal on input, so without one only --yes lets the command go on.
    if (!command.yes && !Terminal::isTerminal(Terminal::Stream::Input)) {
        err << "zelvan-cli: unprotect asks before it changes a board; without a terminal to ask on, give "
               "--yes\n";
        return CliExit::Usage;
    }
    BoardChoice choice;
    {
        BoardConnection scout(library);
        // scout is destroyed at the end of this block, before any per-board connection is opened.
        choice = chooseBoards(scout.boards(), command.boards, command.all);
    }
    if (choice.exitCode != CliExit::Success) {
        err << "zelvan-cli: " << choice.error << '\n';
        return choice.exitCode;
    }

    const QString what = liftRead && liftWrite ? QStringLiteral("read and write protection")
                         : liftRead            ? QStringLiteral("read protection")
                                               : QStringLiteral("write protection");
    const QString boards = choice.serialNumbers.join(QStringLiteral(", "));
    QTextStream out(stdout);
    out << "zelvan-cli: lifting the " << what << " of " << boards << Qt::endl;
    if (liftRead)
        out << "zelvan-cli: lifting read protection erases the whole flash of a board that has it"
            << Qt::endl;
    // With --yes no question is asked; a No exits WriteFailed and a stop exits Interrupted, both
    // before any board is opened.
    if (!command.yes) {
        switch (askYesNo(QStringLiteral("zelvan-cli: go on?"), stop)) {
        case Answer::Yes:
            break;
        case Answer::No:
            err << "zelvan-cli: nothing was changed\n";
            return CliExit::WriteFailed;
        case Answer::Stopped:
            err << "zelvan-cli: interrupted; nothing was changed\n";
            return CliExit::Interrupted;
        }
    }

    int exitCode = CliExit::Success;
    for (const QString &serialNumber : qAsConst(choice.serialNumbers)) {
        const Outcome outcome =
            unprotectBoard(library, serialNumber, liftRead, liftWrite, command.bootEntry(), stop);
        out << serialNumber << ": " << outcome.text << Qt::endl;
        // The first failing board's exit code is kept; later boards still run and their codes are
        // ignored.
        if (exitCode == CliExit::Success)
            exitCode = outcome.exitCode;
        // Checked after the board's line is printed, so the interrupted board is reported and the
        // remaining boards are skipped.
        if (stop.received())
            return CliExit::Interrupted;
    }
    return exitCode;
}
