// A conversation with the STM32's system bootloader for the commands that read the flash or change its
// protection, held through a device worker from the thread that made it.
#pragma once

#include <QByteArray>
#include <QtGlobal>

class KZ_SI_USBXpressDev;
class StopSignal;

// Requests go out on the worker's open board; replies are taken from its receive ring, as the main window
// reads it in serial mode (no TLV mode, no firmware update meanwhile). One request at a time: bytes
// waiting before a request answer nothing that was asked and are dropped. Every wait ends at its time
// limit or when the board goes away. A stop asked for (Ctrl+C) is honoured before the next request, never
// inside one. The board is restarted into its firmware when the session ends, unless it went away.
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
        LinesNotDriven, // the bridge did not drive BOOT0/RESET (it said why in its own line)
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
    BootloaderSession(KZ_SI_USBXpressDev &worker, const StopSignal *stop);
    ~BootloaderSession();
    BootloaderSession(const BootloaderSession &) = delete;
    BootloaderSession &operator=(const BootloaderSession &) = delete;

    // Restarts the chip into its system bootloader and syncs, attempting as often as the update does.
    Result enter();
    // Read Memory of 1 to 256 bytes.
    Result readMemory(quint32 address, int length, QByteArray *data);
    // Readout Unprotect, Readout Protect or Write Unprotect: both ACKs, then the chip's reset.
    Result changeProtection(quint8 command);
    // Restarts the chip into its firmware.
    void leave();

private:
    // Sends and awaits one byte: ACK gives Ok, NACK CommandRefused (the caller tells a refused frame
    // apart), anything else Silent.
    Result ack(const QByteArray &bytes, int replyMs);
    Result awaitAck(int replyMs);
    // The next length bytes of the reply.
    Result awaitReply(int length, int replyMs, QByteArray *reply);
    void dropWaiting();

    KZ_SI_USBXpressDev &m_Worker;
    const StopSignal *m_Stop;
    QByteArray m_Received; // taken from the ring, not yet part of a reply
    bool m_Boot0Held = false;
};
