// The board check's steps: reset, the system bootloader's sync and product ID, the restart.
#include "tools/zelvan-board-check/BoardCheck.h"

#include "firmware/BootloaderProtocol.h"
#include "tools/zelvan-cli/WaitingBytes.h"
#include "usb/BootLinesAdvice.h"
#include "usb/ConsoleDataType.h"
#include "usb/bridge/ReadmePath.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <limits>

namespace {

// How long the bootloader gets for each reply.
constexpr int ReplyWaitMs = 500;
// Between drains of the receive ring, listen sleeps this long, so a 500 ms reply wait polls about
// 100 times.
constexpr int PollMs = 5;
// showBoardText shows only the first 2000 bytes of what the board said, and drops the rest.
constexpr int ShownBoardBytes = 2000;
// Step names are padded with dots to this width so the verdicts line up. For example, "reset " (6
// characters) gets 8 dots, giving "  reset ........ OK: …". A longer name is not cut.
constexpr int StepColumn = 14;

} // namespace

// The first time a reason comes up, the full advice from bootLinesRefusal is given and remembered
// with its step. Only the last reason is kept, so with reasons A, then B, then A, the advice for A
// is given twice.
QString BoardCheck::linesRefusal(const QString &step, const QString &said)
{
    const QString reason = m_Worker.bootLinesFailure();
    // The worker's own words are added in parentheses only when it said something.
    const QString worker = said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said);
    if (!m_AdvisedStep.isEmpty() && reason == m_AdvisedReason)
        return QStringLiteral("%1%2; what to do: see the %3 step above")
            .arg(bootLinesReason(reason), worker, m_AdvisedStep);
    m_AdvisedReason = reason;
    m_AdvisedStep = step;
    return bootLinesRefusal(reason) + worker;
}

// After a stop, nothing is printed and the result is false whatever passed says, so the caller
// treats the step as not passed. Flushing shows each line at once, while later steps may still
// wait seconds.
bool BoardCheck::verdict(bool passed, const QString &step, const QString &text)
{
    if (m_Stop.received())
        return false;
    m_Out << "  " << (step + QLatin1Char(' ')).leftJustified(StepColumn, QLatin1Char('.')) << ' '
          << (passed ? "OK" : "FAILED") << ": " << text << '\n';
    m_Out.flush();
    return passed;
}

// Polls until durationMs has passed, at least enoughBytes have come, or a stop arrives. It may
// return more than enoughBytes, because each drain takes everything waiting. The sleep comes
// before the first drain. processEvents keeps this thread's events handled during the busy wait.
QByteArray BoardCheck::listen(int durationMs, int enoughBytes)
{
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < durationMs && bytes.size() < enoughBytes && !m_Stop.received()) {
        QCoreApplication::processEvents();
        QThread::msleep(PollMs);
        bytes += takeWaiting(m_Worker, ConsoleDataType::Received);
    }
    return bytes;
}

// Trailing CR and LF are cut so the text doesn't end in an empty "| " row. ESC shows as \e and CR
// is dropped. Any other byte that is not printable ASCII becomes lowercase hex, e.g. a tab becomes
// \x09 and 0xC3 becomes \xc3.
void BoardCheck::showBoardText(const QByteArray &text)
{
    QByteArray lines = text.left(ShownBoardBytes);
    while (lines.endsWith('\n') || lines.endsWith('\r'))
        lines.chop(1);
    QString shown;
    for (const char c : lines) {
        const quint8 byte = quint8(c);
        if (byte == '\n')
            shown += QStringLiteral("\n    | ");
        else if (byte == 0x1B)
            shown += QStringLiteral("\\e");
        else if (byte >= 0x20 && byte < 0x7F)
            shown += QLatin1Char(c);
        else if (byte != '\r')
            shown += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    m_Out << "    | " << shown << '\n';
}

bool BoardCheck::open(BoardConnection::Opened opened, BridgeDiagnostics *diagnostics, quint32 deviceNum)
{
    switch (opened) {
    case BoardConnection::Opened::Yes: {
        const QString chip = diagnostics ? diagnostics->chipName(deviceNum) : QString();
        return verdict(true, QStringLiteral("open"),
                       QStringLiteral("115200 baud, 8N1") +
                           (chip.isEmpty() ? QString() : QStringLiteral(", bridge ") + chip));
    }
    // A busy bridge is only called busy when the diagnostics confirm it. Otherwise the message is
    // the general one.
    case BoardConnection::Opened::Busy:
        if (diagnostics && diagnostics->openRefusal(deviceNum) == BridgeDiagnostics::Refusal::Busy)
            return verdict(false, QStringLiteral("open"),
                           QStringLiteral("the bridge is busy: another program holds it open"));
        return verdict(false, QStringLiteral("open"),
                       QStringLiteral("the bridge cannot be opened (see the error line above)"));
    case BoardConnection::Opened::Permission:
        return verdict(
            false, QStringLiteral("open"),
            QStringLiteral(
                "no permission: install the udev rule 60-zelvan-loader.rules (see " ZELVAN_README_PATH
                ") and plug the board in again"));
    case BoardConnection::Opened::BusError:
        return verdict(false, QStringLiteral("open"),
                       QStringLiteral("bus error while the bridge was opened"));
    // Missing, and any value the switch does not name, ends in "the bridge went away".
    case BoardConnection::Opened::Missing:
        break;
    }
    return verdict(false, QStringLiteral("open"), QStringLiteral("the bridge went away"));
}

// The buffers are flushed and drained first. Otherwise bytes left from before the reset would
// count as the board speaking.
bool BoardCheck::reset()
{
    // Only what the board says after this reset counts, not what waited in the bridge before.
    m_Worker.flushBuffers();
    takeWaiting(m_Worker, ConsoleDataType::Received);
    if (!m_Worker.ResetZelvan())
        return verdict(false, QStringLiteral("reset"), linesRefusal(QStringLiteral("reset")));
    // With no byte limit, this listens for the whole 2000 ms to capture the full boot text.
    // ListenMs / 1000 gives the "2 s" in the messages.
    const QByteArray said = listen(ListenMs, std::numeric_limits<int>::max());
    const bool spoke = !said.isEmpty();
    // The verdict line must come before the board's text, so its result is not used here.
    verdict(spoke, QStringLiteral("reset"),
            spoke ? QStringLiteral("the board said %1 bytes in %2 s:").arg(said.size()).arg(ListenMs / 1000)
                  : QStringLiteral(
                        "the board said nothing in %1 s (empty flash, or RESET not wired to the latch)")
                        .arg(ListenMs / 1000));
    if (spoke)
        showBoardText(said);
    return spoke;
}

bool BoardCheck::bootloader()
{
    using namespace BootloaderProtocol;
    // SetBootModeZelvan returns an empty string on success and a reason otherwise.
    if (const QString why = m_Worker.SetBootModeZelvan(true); !why.isEmpty())
        return verdict(false, QStringLiteral("bootloader"), linesRefusal(QStringLiteral("bootloader"), why));
    // Draining after the switch to boot mode keeps the firmware's last output from passing as the
    // sync reply.
    m_Worker.flushBuffers();
    takeWaiting(m_Worker, ConsoleDataType::Received);

    const char sync = char(Sync);
    QByteArray reply;
    // The sync byte is sent up to Retries + 1 times, each with 500 ms for one byte. Sending stops
    // at the first byte that arrives, whatever it is.
    for (int attempt = 0; attempt <= Retries && reply.isEmpty(); ++attempt) {
        m_Worker.sendData(&sync, 1);
        reply = listen(ReplyWaitMs, 1);
    }
    if (reply.isEmpty())
        return verdict(
            false, QStringLiteral("bootloader"),
            QStringLiteral("no answer to the sync byte (BOOT0 not wired, or no STM32 bootloader)"));
    if (quint8(reply.at(0)) != Ack)
        return verdict(false, QStringLiteral("bootloader"),
                       QStringLiteral("the sync byte was answered with 0x%1, not ACK")
                           .arg(quint8(reply.at(0)), 2, 16, QLatin1Char('0')));

    const char getId[] = {char(CmdGetId), char(complement(CmdGetId))};
    m_Worker.sendData(getId, sizeof getId);
    reply = listen(ReplyWaitMs, GetIdReplyLength);
    // A proper reply has the full length and ACK at positions 0 and 4. The product ID sits between
    // them.
    if (reply.size() < GetIdReplyLength || quint8(reply.at(0)) != Ack || quint8(reply.at(4)) != Ack)
        return verdict(false, QStringLiteral("bootloader"),
                       QStringLiteral("synced, but Get ID got no proper reply (%1)")
                           .arg(QString::fromLatin1(reply.toHex(' '))));
    // This is set before the product check, so protection still runs on a board whose product the
    // loader doesn't write.
    m_Synced = true;
    // The product ID is big-endian: bytes 0x12 and 0x34 at positions 2 and 3 give 0x1234.
    const quint16 productId = quint16(quint8(reply.at(2)) << 8 | quint8(reply.at(3)));
    const bool supported = productId == SupportedProductId;
    return verdict(supported, QStringLiteral("bootloader"),
                   QStringLiteral("synced, product ID 0x%1%2")
                       .arg(productId, 4, 16, QLatin1Char('0'))
                       .arg(supported ? QStringLiteral(" (STM32F10x medium density)")
                                      : QStringLiteral(", which the loader does not write")));
}

bool BoardCheck::protection()
{
    using namespace BootloaderProtocol;
    // With no sync, there is no bootloader to ask, so this step passes silently.
    if (!m_Synced)
        return true;
    const QString step = QStringLiteral("protection");
    // Read Memory of the option bytes: its command is refused while the read protection is on.
    QByteArray request = commandFrame(CmdReadMemory);
    m_Worker.sendData(request.constData(), quint16(request.size()));
    QByteArray reply = listen(ReplyWaitMs, 1);
    if (!reply.isEmpty() && quint8(reply.at(0)) == Nack)
        return verdict(false, step,
                       QStringLiteral("read protection is on: flash fails (the bootloader refuses the erase) "
                                      "and read cannot read; zelvan-cli unprotect --read lifts it (and "
                                      "erases the whole flash)"));
    // Stays empty unless all three exchanges are ACKed and the full block arrives. Any other
    // outcome reports the last reply in hex, which may be empty.
    QByteArray optionBytes;
    if (!reply.isEmpty() && quint8(reply.at(0)) == Ack) {
        request = addressFrame(OptionBytesAddress);
        m_Worker.sendData(request.constData(), quint16(request.size()));
        reply = listen(ReplyWaitMs, 1);
        if (!reply.isEmpty() && quint8(reply.at(0)) == Ack) {
            // The count is sent as the last index, size − 1, followed by its complement. The reply
            // is one ACK byte and then the bytes.
            const quint8 lastIndex = quint8(OptionBytesSize - 1);
            request = QByteArray(1, char(lastIndex)) + char(complement(lastIndex));
            m_Worker.sendData(request.constData(), quint16(request.size()));
            reply = listen(ReplyWaitMs, 1 + OptionBytesSize);
            if (reply.size() == 1 + OptionBytesSize && quint8(reply.at(0)) == Ack)
                optionBytes = reply.mid(1);
        }
    }
    if (optionBytes.isEmpty())
        return verdict(false, step,
                       QStringLiteral("the option bytes could not be read (%1)")
                           .arg(QString::fromLatin1(reply.toHex(' '))));
    QStringList units;
    for (int unit = 0; unit < WriteProtectionUnits; ++unit) {
        // WRP0..WRP3 every second byte from WrpOffset, a bit of 0 protecting its unit.
        const quint8 wrp = quint8(optionBytes.at(WrpOffset + 2 * (unit / 8)));
        if ((wrp & (1u << (unit % 8))) == 0)
            units << QString::number(unit);
    }
    if (!units.isEmpty())
        return verdict(false, step,
                       QStringLiteral("write protection is on (4 KiB units %1): flash fails (the bootloader "
                                      "refuses the erase); zelvan-cli unprotect --write lifts it (the flash "
                                      "stays as it is)")
                           .arg(units.join(QLatin1Char(','))));
    return verdict(true, step, QStringLiteral("no read or write protection"));
}

// The result is ignored because nothing can be reported after a stop. A closed worker is left
// alone.
void BoardCheck::restartAfterStop()
{
    if (m_Worker.isOpen())
        m_Worker.SetBootModeZelvan(false);
}

bool BoardCheck::firmware()
{
    if (const QString why = m_Worker.SetBootModeZelvan(false); !why.isEmpty())
        return verdict(false, QStringLiteral("firmware"), linesRefusal(QStringLiteral("firmware"), why));
    // Passes on the first byte the board sends, or fails after 2000 ms of silence.
    const QByteArray said = listen(ListenMs, 1);
    return verdict(!said.isEmpty(), QStringLiteral("firmware"),
                   said.isEmpty()
                       ? QStringLiteral("restarted, but the board said nothing in %1 s").arg(ListenMs / 1000)
                       : QStringLiteral("restarted, the board speaks again"));
}
