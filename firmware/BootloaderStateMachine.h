// Writes a HEX file into the STM32 through its USART system bootloader in small steps, run by the worker's
// passes.
#pragma once

#include "firmware/BootEntry.h"
#include "firmware/UpdateOutcome.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryFile>
#include <atomic>

class BootloaderLink;

class BootloaderStateMachine
{
public:
    enum FwState : qint32
    {
        SM_FW_Idle = 0,
        SM_FW_ConvertHexFile = 1,
        SM_FW_EnterBootloaderSend = 2,
        SM_FW_EnterBootloaderReceive = 3,
        SM_FW_GetDeviceIDSend = 4,
        SM_FW_GetDeviceIDReceive = 5,
        SM_FW_EraseSend = 6,
        SM_FW_EraseReceive = 7,
        SM_FW_GlobalEraseSend = 8,
        SM_FW_GlobalEraseReceive = 9,
        SM_FW_WriteFileInit = 10,
        SM_FW_WriteFileSendCMD = 11,
        SM_FW_WriteFileReceiveCMD = 12,
        SM_FW_WriteFileSendAddr = 13,
        SM_FW_WriteFileReceiveAddr = 14,
        SM_FW_WriteFileSendData = 15,
        SM_FW_WriteFileReceiveData = 16,
        SM_FW_WriteFileFinish = 17,
        // Read-back after the last block, for updates started with VerifyAfterWrite: Read Memory block by
        // block, each compared with the image.
        SM_FW_VerifyInit = 18,
        SM_FW_VerifySendCMD = 19,
        SM_FW_VerifyReceiveCMD = 20,
        SM_FW_VerifySendAddr = 21,
        SM_FW_VerifyReceiveAddr = 22,
        SM_FW_VerifySendLength = 23,
        SM_FW_VerifyReceiveLength = 24,
        SM_FW_VerifyReceiveData = 25,
        // For a board whose BOOT0 was set by hand: the bootloader's Go to the flash's start, after the
        // last block (or the read-back).
        SM_FW_GoSendCMD = 26,
        SM_FW_GoReceiveCMD = 27,
        SM_FW_GoSendAddr = 28,
        SM_FW_GoReceiveAddr = 29,
    };

    // Shown in orange below the failure when the chip refuses the erase or a write: its read or write
    // protection is what refuses them on a board that otherwise answers.
    static constexpr char ProtectionHint[] =
        "Bootloader Hint -> the STM32's read or write protection is the "
        "likely cause; zelvan-cli unprotect lifts it (and erases the board)";

    // Below the hint, the protection that the refused erase points to: the Erase command is refused under
    // read protection, the global erase under write protection.
    static constexpr char ReadProtectionLine[] =
        "Bootloader Hint -> the Erase command was refused: read protection is on; zelvan-cli unprotect "
        "--read lifts it (and erases the whole flash)";
    static constexpr char WriteProtectionLine[] =
        "Bootloader Hint -> the global erase was refused: write protection is on; zelvan-cli unprotect "
        "--write lifts it (the flash stays as it is)";
    // A board whose BOOT0 was set by hand is not restarted; it is told what to do instead.
    static constexpr char StaysInBootloaderLine[] =
        "Bootloader Hint -> the board stays in its bootloader: set BOOT0 back and press reset to start "
        "its firmware";

    explicit BootloaderStateMachine(BootloaderLink &Link);
    ~BootloaderStateMachine();

    // GUI thread. Every call is answered by exactly one finish report: at once when an update is already
    // running, otherwise by the worker thread's next steps.
    // VerifyAfterWrite reads the flash back before the restart; a difference fails the update.
    // Entry says how the board gets into its bootloader and out again (BootEntry).
    void start(const QString &Path2HexFile, bool VerifyAfterWrite = false,
               BootEntry Entry = BootEntry::Lines);
    // Any thread: the running update stops before its next request that starts a step of the protocol
    // (at a block boundary while writing), restarts the board into its firmware and reports -1.
    void requestAbort();
    // Worker thread, once per pass while active and the device is open: counts the pass off the running
    // wait, then runs steps as long as each one moves the update on (a reply already in the receive ring,
    // or nothing to wait for), at most StepsPerPass of them. A short reply to a request of this pass,
    // due within a fraction of a pass, is awaited here, for at most PassReplyWaitUs in all.
    void WriteFirmware_Handler();
    // Worker thread: the device went away while an update was active.
    void cutOff();
    bool isActive() const { return m_BootloaderActive.load(std::memory_order_acquire); }

    // Any thread: how far the running update is, for progress displays.
    struct Progress
    {
        bool writing = false;       // the flash was erased and the blocks go out (or are read back)
        int blocksAcknowledged = 0; // blocks of the image in place
        int blocksReadBack = 0;
    };
    Progress progress() const;

private:
    // Enough for the longest run of steps that needs no wait for the board (a block: command, its ACK,
    // address, its ACK, data, its ACK, and the next command), and short enough that the worker's loop
    // still reads the bridge, feeds the console and refreshes the list on time.
    static constexpr int StepsPerPass = 8;
    // A command's or an address frame's ACK comes a few hundred microseconds after the request, long
    // before the next pass: waiting for it within the pass keeps the update at the wire's pace. The
    // margin covers the bootloader's answer and the bridge's hand-over; the bound keeps the pass short.
    static constexpr int ReplyMarginUs = 300;
    static constexpr int PassReplyWaitUs = 2000;

    // One step: sends one request, or looks once for a reply, or ends the update.
    void step();
    static QByteArray bytes(std::initializer_list<quint8> Bytes);

    void fail(const QString &Message);
    void postRed(const QString &Message);
    void postProtectionHint();
    bool takeByte(quint8 *Byte);
    void dropWaitingBytes();
    void dropStaleBytes();
    // Drops stale bytes, sends, and starts the wait for the reply in ReceiveState; false when the bridge
    // reported the send as failed (state and wait unchanged).
    bool request(const QByteArray &Request, quint16 WaitPasses, FwState ReceiveState);
    // request() for the steps that are not retried: a failed send ends the update.
    void sendRequest(const QByteArray &Request, quint16 WaitPasses, FwState ReceiveState,
                     const char *SendState);
    void armRetries();
    // The sync and Get ID phases start over while retries are left; then they fail with Failure. A board
    // that left the bus meanwhile ends the update as lost.
    void retryOrFail(FwState RetryState, const QString &Failure);
    // A send that did not go out: a lost board, or the failure given.
    void sendFailed(const QString &Failure);
    bool waitRanOut() const { return m_u16TimeOut == 0; }
    // After a step that found no reply: awaits the reply to this pass's last request if it is due soon
    // and *BudgetUs allows; true when bytes came meanwhile.
    bool awaitShortReply(int *BudgetUs);
    void finish(UpdateOutcome::Kind Kind, bool RestartBoard);
    // The outcome of a failure, named by the step that met it.
    UpdateOutcome::Kind failureKind() const;

    // After a failure or a stop past the erase: the board is blank until it is written again.
    void warnIfErased();
    void failureEnd();
    void convertHexFile();
    void enterBootloaderSend();
    void enterBootloaderReceive();
    void getDeviceIdSend();
    void getDeviceIdReceive();
    void eraseReceive(FwState Next, const char *TimeErrorState);
    void writeFileInit();
    void writeFileSendCmd();
    void receiveAck(FwState Next, const char *State);
    void writeFileSendAddr();
    void writeFileSendData();
    void writeFileReceiveData();
    void writeFileFinish();
    FwState afterLastBlock() const;

    bool abortDue() const;
    void abortEnd();
    void verifyInit();
    void verifySendAddr();
    void verifySendLength();
    void verifyReceiveData();
    void goReceive(FwState Next, const char *State);
    // The Go was refused or not answered: the flash holds the image all the same.
    void goFailed(const char *State);
    // The end of an update whose board was not restarted through its lines.
    void leaveByHand();

    BootloaderLink &m_Link;
    std::atomic<bool> m_BootloaderActive{false};
    QString m_Path2HexFile;
    quint16 m_u16TimeOut = 0;
    // The time within which the reply to the request sent in this pass is due; 0 when none is.
    int m_ReplyDueUs = 0;
    qint16 m_s16Retry = -1;
    QFile m_HexInFile;
    QTemporaryFile m_BinFile;
    quint16 m_u16BlocksLeft = 0;
    quint32 m_u32BytesLeft = 0;
    quint32 m_u32FlashAddress = 0;
    QByteArray m_Block;    // the block being written, as the image holds it
    bool m_Erased = false; // the bootloader acknowledged the global erase of this update
    // Counted from the start of the write phase, reported once at the update's end.
    bool m_WritePhase = false;
    quint16 m_u16BlocksWritten = 0;
    quint16 m_u16BlocksSkipped = 0;
    FwState m_eFwState = SM_FW_Idle;
    bool m_EraseNacked = false; // a NACK came during the erase wait now running
    bool m_VerifyAfterWrite = false;
    // False once the boot lines failed: a failed update then leaves the board alone.
    bool m_RestartAtEnd = true;
    std::atomic<bool> m_AbortRequested{false};
    int m_VerifyLength = 0; // bytes of the block being read back
    BootEntry m_BootEntry = BootEntry::Lines;

    // What the outcome reports. Worker thread, except where start() sets them before publishing.
    FwState m_FailedStep = SM_FW_Idle;
    bool m_Nacked = false;
    bool m_TooLarge = false;
    bool m_VerifyDiffers = false;
    quint32 m_DifferingAddress = 0;
    quint16 m_ProductId = 0;
    QString m_FailureText;
    bool m_ReadingBack = false;
    bool m_ProtectionHinted = false;
    UpdateOutcome::Protection m_RefusedBy = UpdateOutcome::Protection::Unknown;
    bool m_StartedByGo = false;
    std::atomic<bool> m_Writing{false};
    std::atomic<int> m_BlocksInPlace{0};
    std::atomic<int> m_BlocksReadBack{0};
};
