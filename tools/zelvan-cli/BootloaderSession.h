// A conversation with the STM32's system bootloader for the commands that read the flash or change its
// protection, held through a device worker from the thread that made it.
#pragma once

#include "firmware/BootEntry.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class KZ_SI_USBXpressDev;
class StopSignal;

// Requests go out on the worker's open board; replies are taken from its receive ring, as the main window
// reads it in serial mode (no TLV mode, no firmware update meanwhile). One request at a time: bytes
// waiting before a request answer nothing that was asked and are dropped. Every wait ends at its time
// limit or when the board goes away. A stop asked for (Ctrl+C) is honoured before the next request, never
// inside one. The board is restarted into its firmware when the session ends, unless it went away; a
// board whose BOOT0 was set by hand is started by the bootloader's Go instead, or left in its bootloader.
class BootloaderSession
{
public:
    enum class Result
    {
        Ok,
        CommandRefused, // the command itself was NACKed: what read protection does to Read Memory
        Refused,        // a later frame of the request was NACKed
        Silent,         // no reply, or not the one asked for, in time
        Gone,           // the board went away
        Stopped,        // a stop was asked for before the request
        LinesNotDriven, // the bridge did not drive BOOT0/RESET (linesFailure() says why)
    };
    // How the session left the board.
    enum class Ending
    {
        Open,             // not ended yet, or never entered
        Restarted,        // restarted into its firmware through the lines
        StartedByGo,      // the bootloader's Go started the firmware
        GoUnanswered,     // the Go was refused or not answered: the board is still in its bootloader
        LeftInBootloader, // by hand, without Go
    };

    // How long a reply may take on a real board: the sync, a command or frame, a 256-byte block, and the
    // second ACK of a protection command (option bytes written; Readout Unprotect erases the whole flash
    // first, which some parts take seconds for).
    static constexpr int SyncReplyMs = 200;
    static constexpr int CommandReplyMs = 1000;
    static constexpr int BlockReplyMs = 5000;
    static constexpr int ProtectionReplyMs = 30000;
    // After a protection command's second ACK the chip resets; it has then let go of the line.
    static constexpr int ResetSettleMs = 100;

    // stop may be null. The worker must have its board open.
    BootloaderSession(KZ_SI_USBXpressDev &worker, const StopSignal *stop, BootEntry entry = BootEntry::Lines);
    ~BootloaderSession();
    BootloaderSession(const BootloaderSession &) = delete;
    BootloaderSession &operator=(const BootloaderSession &) = delete;

    // Restarts the chip into its system bootloader and syncs, attempting as often as the update does. A
    // board whose BOOT0 was set by hand is only synced; a NACK then means a bootloader synced before.
    Result enter();
    // Get ID: the product ID the bootloader names.
    Result getId(quint16 *productId);
    // Read Memory of 1 to 256 bytes.
    Result readMemory(quint32 address, int length, QByteArray *data);
    // Readout Unprotect, Readout Protect or Write Unprotect: both ACKs, then the chip's reset.
    Result changeProtection(quint8 command);
    // Restarts the chip into its firmware (through the lines, or by Go), once.
    void leave();
    Ending ending() const { return m_Ending; }
    // After LinesNotDriven: why, in the bridge's words.
    QString linesFailure() const;

private:
    // Sends and awaits one byte: ACK gives Ok, NACK CommandRefused (the caller tells a refused frame
    // apart), anything else Silent.
    Result ack(const QByteArray &bytes, int replyMs);
    Result awaitAck(int replyMs);
    Result syncByHand();
    // The next length bytes of the reply.
    Result awaitReply(int length, int replyMs, QByteArray *reply);
    void dropWaiting();

    // Go to the flash's start; not stopped by a stop asked for, as the restart is not.
    Ending go();

    KZ_SI_USBXpressDev &m_Worker;
    const StopSignal *m_Stop;
    const BootEntry m_Entry;
    Ending m_Ending = Ending::Open;
    bool m_Synced = false; // by hand: the bootloader was reached
    QByteArray m_Received; // taken from the ring, not yet part of a reply
    bool m_Boot0Held = false;
};
