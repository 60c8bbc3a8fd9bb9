// zelvan-cli read: the board's flash, read block by block through the system bootloader, into an Intel
// HEX file. The file is written under a temporary name and renamed only when the whole read is in, so an
// interrupted or failed read leaves no half file under the name (and an old file as it was).
#include "firmware/BootloaderProtocol.h"
#include "firmware/IntelHexWriter.h"
#include "platform/StopSignal.h"
#include "platform/Terminal.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/BootloaderSession.h"
#include "tools/zelvan-cli/Commands.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/OpenBoard.h"
#include "tools/zelvan-cli/ProgressText.h"
#include "tools/zelvan-cli/ReadProgress.h"
#include "usb/BootLinesAdvice.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

using Result = BootloaderSession::Result;

// Blocks read so far: every read but the last of a --size that is no multiple of a block is whole.
int blocksIn(const QByteArray &image)
{
    // Rounds up: an image one byte longer than a block counts as two blocks.
    return (image.size() + BootloaderProtocol::BlockSize - 1) / BootloaderProtocol::BlockSize;
}

int fail(int exitCode, const QString &text)
{
    QTextStream(stderr) << "zelvan-cli: " << text << '\n';
    return exitCode;
}

// Bytes in one data record of the HEX file.
constexpr int RecordLength = 16;

// The image without the erased bytes at its end: what a HEX file of it needs to say. An erased flash
// keeps its first record, so that the file has the records that the HEX conversion looks for at the
// start of a file, and converts back into an image that erases the board.
QByteArray withoutErasedTail(const QByteArray &image)
{
    int end = image.size();
    // Trims trailing ErasedByte bytes, but never below RecordLength. With 40 bytes whose last 10
    // are erased, end stops at 30. With 40 erased bytes, it stops at 16. An image of 16 bytes or
    // fewer comes back whole.
    while (end > RecordLength && quint8(image.at(end - 1)) == BootloaderProtocol::ErasedByte)
        --end;
    return image.left(end);
}

QString outcomeWords(Result result)
{
    // This word is the outcome the progress display shows. CommandRefused is shown as read
    // protection, matching the ReadProtected exit below.
    switch (result) {
    case Result::Ok:
        return QStringLiteral("read");
    case Result::CommandRefused:
        return QStringLiteral("read-protected");
    case Result::Refused:
        return QStringLiteral("refused");
    case Result::Silent:
        return QStringLiteral("no answer");
    case Result::Gone:
        return QStringLiteral("board gone");
    case Result::Stopped:
        return QStringLiteral("interrupted");
    case Result::LinesNotDriven:
        return QStringLiteral("no boot lines");
    }
    return QString();
}

// Said of a board whose BOOT0 was set by hand, once the session has ended.
QString byHandEnding(BootloaderSession::Ending ending)
{
    // Open and Restarted give an empty text. runRead takes that as nothing to tell, and, after a
    // stop, as a board restarted into its firmware.
    switch (ending) {
    case BootloaderSession::Ending::StartedByGo:
        return QStringLiteral("its firmware started by the bootloader's Go at 0x%1")
            .arg(BootloaderProtocol::FlashBase, 8, 16, QLatin1Char('0'));
    case BootloaderSession::Ending::GoUnanswered:
        return QStringLiteral("the bootloader did not take the Go: the board stays in its bootloader; set "
                              "BOOT0 back and press reset to start its firmware");
    case BootloaderSession::Ending::LeftInBootloader:
        return QStringLiteral("the board stays in its bootloader: set BOOT0 back and press reset to start "
                              "its firmware");
    case BootloaderSession::Ending::Open:
    case BootloaderSession::Ending::Restarted:
        break;
    }
    return QString();
}

} // namespace

// The order is: target checked and opened, board opened, session run, and the file written and
// committed only after a complete read. Every earlier return leaves the QSaveFile uncommitted, so
// nothing new appears under the name.
int runRead(const CliCommand &command, BridgeLibrary &library, StopSignal &stop)
{
    const QFileInfo target(command.hexFile);
    // A directory or other non-file under the name is refused even with --force.
    if (target.exists() && !target.isFile())
        return fail(CliExit::FileUnreadable, QStringLiteral("not a file: %1").arg(command.hexFile));
    if (target.exists() && !command.force)
        return fail(CliExit::FileUnreadable,
                    QStringLiteral("%1 exists; --force overwrites it").arg(command.hexFile));
    QSaveFile file(command.hexFile);
    // Opening the QSaveFile now finds an unwritable target before any board is touched.
    if (!file.open(QIODevice::WriteOnly))
        return fail(CliExit::FileUnreadable,
                    QStringLiteral("cannot write %1: %2").arg(command.hexFile, file.errorString()));

    BoardConnection connection(library);
    const int opened = openChosenBoard(connection, command.boards);
    if (opened != CliExit::Success)
        return opened;
    const QString serialNumber = connection.serialNumber();
    // A --size of zero or less means the whole flash, FlashSize bytes.
    const qint64 size = command.size > 0 ? command.size : BootloaderProtocol::FlashSize;
    // Rounded up, so a size that is no multiple of BlockSize ends in one shorter block.
    const int blocks = int((size + BootloaderProtocol::BlockSize - 1) / BootloaderProtocol::BlockSize);
    QTextStream out(stdout);
    out << "zelvan-cli: reading " << size << " bytes (" << ProgressText::blockCount(blocks) << ") of "
        << serialNumber << " into " << command.hexFile << Qt::endl;

    ReadProgress progress(serialNumber, blocks,
                          Terminal::isTerminal(Terminal::Stream::Output) ? ReadProgress::Style::ProgressBar
                                                                         : ReadProgress::Style::EndLine,
                          out);
    QByteArray image;
    Result result = Result::Ok;
    QString linesFailure;
    quint16 productId = 0;
    bool pastTheFlash = false;
    BootloaderSession::Ending ending = BootloaderSession::Ending::Open;
    {
        // The session lives only in this block. leave() and ending() are done before any message
        // about the outcome is written.
        BootloaderSession session(connection.worker(), &stop, command.bootEntry());
        progress.show(0, QStringLiteral("bootloader"));
        result = session.enter();
        // getId runs only after a successful enter. Any result other than Ok skips the reading
        // loop.
        if (result == Result::Ok)
            result = session.getId(&productId);
        // Refused before a block is read: the part's flash ends before the size asked for.
        pastTheFlash = result == Result::Ok && productId == BootloaderProtocol::SupportedProductId &&
                       size > BootloaderProtocol::FlashSize;
        // The loop stops at the first result other than Ok and keeps the bytes read so far. Each
        // read asks for at most what remains: a size one byte over two blocks reads two whole
        // blocks, then a single byte.
        while (result == Result::Ok && !pastTheFlash && image.size() < size) {
            progress.show(blocksIn(image), QStringLiteral("reading"));
            const int length = int(qMin<qint64>(BootloaderProtocol::BlockSize, size - image.size()));
            QByteArray block;
            result =
                session.readMemory(BootloaderProtocol::FlashBase + quint32(image.size()), length, &block);
            // image.size() is the next flash offset, so the next address moves on by exactly the
            // bytes received.
            image += block;
        }
        progress.show(blocksIn(image), QStringLiteral("restarting"));
        // The failure text is taken before leave(), for the message about the boot lines given
        // further down.
        if (result == Result::LinesNotDriven)
            linesFailure = session.linesFailure();
        // The board restarts into its firmware here, whatever the read came to.
        session.leave();
        // ending says whether the board restarted or stayed in its bootloader. It decides the note
        // to the user and the wording of an interrupted read.
        ending = session.ending();
    }
    const int blocksRead = blocksIn(image);
    // pastTheFlash shows "refused", even though the session itself answered Ok.
    progress.finish(blocksRead, image.size(),
                    pastTheFlash ? QStringLiteral("refused") : outcomeWords(result));
    const QString byHand = byHandEnding(ending);
    if (!byHand.isEmpty())
        out << "zelvan-cli: " << serialNumber << ": " << byHand << Qt::endl;
    // Asking for more than the supported part's flash is a usage error. Nothing was read, and the
    // file is left uncommitted.
    if (pastTheFlash)
        return fail(CliExit::Usage,
                    QStringLiteral("--size %1 reaches past the end of the flash of %2 (%3 bytes, STM32 "
                                   "product ID 0x%4); nothing was read; %5")
                        .arg(size)
                        .arg(serialNumber)
                        .arg(BootloaderProtocol::FlashSize)
                        .arg(productId, 4, 16, QLatin1Char('0'))
                        .arg(command.hexFile + QStringLiteral(" was not written")));

    const QString notWritten = QStringLiteral("%1 was not written").arg(command.hexFile);
    // The first flash address not read: FlashBase plus the bytes received. The Refused and Silent
    // messages use it.
    const QString address = QStringLiteral("0x%1").arg(BootloaderProtocol::FlashBase + quint32(image.size()),
                                                       8, 16, QLatin1Char('0'));
    switch (result) {
    case Result::Ok:
        break;
    case Result::CommandRefused:
        return fail(
            CliExit::ReadProtected,
            QStringLiteral("%1 is read-protected: its bootloader refuses to read the flash; %2. "
                           "zelvan-cli unprotect --read lifts the protection and erases the whole flash")
                .arg(serialNumber, notWritten));
    case Result::Refused:
        return fail(CliExit::WriteFailed, QStringLiteral("the bootloader of %1 refused to read at %2; %3")
                                              .arg(serialNumber, address, notWritten));
    case Result::LinesNotDriven:
        return fail(
            CliExit::WriteFailed,
            QStringLiteral("%1: %2: %3").arg(serialNumber, notWritten, bootLinesRefusal(linesFailure)));
    case Result::Silent:
        // With --no-boot-lines and nothing read, the message tells the user to set BOOT0 and press
        // reset. Once bytes have come in, it names the address where the answers stopped.
        if (command.noBootLines && image.isEmpty())
            return fail(CliExit::BootloaderSilent,
                        QStringLiteral("the bootloader of %1 did not answer; %2: with --no-boot-lines, set "
                                       "BOOT0 and press reset before the run")
                            .arg(serialNumber, notWritten));
        return fail(CliExit::BootloaderSilent,
                    QStringLiteral("the bootloader of %1 did not answer (at %2); %3")
                        .arg(serialNumber, address, notWritten));
    case Result::Gone:
        return fail(CliExit::NoSuchBoard, QStringLiteral("the board %1 went away after %2 of %3 blocks; %4")
                                              .arg(serialNumber)
                                              .arg(blocksRead)
                                              .arg(blocks)
                                              .arg(notWritten));
    case Result::Stopped:
        // A non-empty byHand means the board was not restarted by the boot lines, so this message
        // does not claim a restart into firmware.
        if (!byHand.isEmpty())
            return fail(CliExit::Interrupted, QStringLiteral("interrupted after %1 of %2 blocks of %3; %4")
                                                  .arg(blocksRead)
                                                  .arg(blocks)
                                                  .arg(serialNumber, notWritten));
        return fail(CliExit::Interrupted,
                    QStringLiteral("interrupted after %1 of %2 blocks and restarted %3 into its firmware; %4")
                        .arg(blocksRead)
                        .arg(blocks)
                        .arg(serialNumber, notWritten));
    }

    // Only a complete read with result Ok gets here. The erased tail is dropped, then the HEX text
    // is made with addresses from FlashBase.
    const QByteArray data = withoutErasedTail(image);
    const QByteArray text = hexFileText(data, BootloaderProtocol::FlashBase);
    // commit() is reached only when write() took every byte. A short write or a failed commit
    // leaves any old file under the name as it was.
    if (file.write(text) != text.size() || !file.commit())
        return fail(CliExit::FileUnreadable,
                    QStringLiteral("cannot write %1: %2").arg(command.hexFile, file.errorString()));
    // For example, 1024 bytes read with 1000 bytes of data gives "the 24 bytes of 0xFF at the end
    // left out"; a single byte is worded "byte".
    const qint64 erasedTail = image.size() - data.size();
    out << "zelvan-cli: wrote " << command.hexFile << ": " << data.size() << " bytes of data from "
        << serialNumber
        << (erasedTail > 0 ? QStringLiteral(" (the %1 %2 of 0xFF at the end left out)")
                                 .arg(erasedTail)
                                 .arg(erasedTail == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))
                           : QString())
        << Qt::endl;
    return CliExit::Success;
}
