// The bootloader conversation: convert, sync, Get ID, global erase, Write Memory block by block, the
// read-back when asked for, restart.
#include "firmware/BootloaderStateMachine.h"

#include "app/log/Log.h"
#include "firmware/BootloaderLink.h"
#include "firmware/BootloaderProtocol.h"
#include "firmware/HexFileCheck.h"
#include "firmware/IntelHexConverter.h"

namespace {
constexpr char HandlerTag[] = "KZ_SI_USBXpressDev::WriteFirmware_Handler";
constexpr char DestructorTag[] = "KZ_SI_USBXpressDev::~KZ_SI_USBXpressDev";
} // namespace

BootloaderStateMachine::BootloaderStateMachine(BootloaderLink &Link) : m_Link(Link) {}

BootloaderStateMachine::~BootloaderStateMachine()
{
    if (m_BinFile.isOpen()) {
        m_BinFile.close();
        LogStatus(DestructorTag, "Close Binary Firmware File");
    }
    if (m_HexInFile.isOpen()) {
        m_HexInFile.close();
        LogStatus(DestructorTag, "Close Hex Firmware File");
    }
}

void BootloaderStateMachine::start(const QString &Path2HexFile, bool VerifyAfterWrite, BootEntry Entry)
{
    if (isActive()) {
        // The running update keeps its own finish; this request gets its refusal at once.
        UpdateOutcome refusal;
        refusal.message = QStringLiteral("Bootloader Fail -> Update already running!!");
        postRed(refusal.message);
        m_Link.reportUpdateOutcome(refusal);
        m_Link.reportFirmwareWriteFinish(-1);
        return;
    }
    m_FailedStep = SM_FW_Idle;
    m_Nacked = false;
    m_TooLarge = false;
    m_VerifyDiffers = false;
    m_DifferingAddress = 0;
    m_ProtectionHinted = false;
    m_RefusedBy = UpdateOutcome::Protection::Unknown;
    m_StartedByGo = false;
    m_ReadingBack = false;
    m_ProductId = 0;
    m_FailureText.clear();
    m_Writing.store(false);
    m_BlocksInPlace.store(0);
    m_BlocksReadBack.store(0);
    if (!m_Link.isOpen()) {
        m_FailureText = QStringLiteral("Bootloader Fail -> Device not connected!!");
        postRed(m_FailureText);
        m_eFwState = SM_FW_Idle;
    } else if (const QString why = HexFileCheck::refusal(Path2HexFile); !why.isEmpty()) {
        m_FailureText = why;
        postRed(why);
        m_eFwState = SM_FW_Idle;
    } else {
        m_Link.PostConsoleMessage(QStringLiteral("<br>Bootloader Start!!"));
        m_Path2HexFile = Path2HexFile;
        m_HexInFile.setFileName(Path2HexFile);
        m_s16Retry = -1;
        m_u16TimeOut = 0;
        m_VerifyAfterWrite = VerifyAfterWrite;
        m_BootEntry = Entry;
        m_EraseNacked = false;
        m_RestartAtEnd = true;
        m_AbortRequested.store(false);
        m_eFwState = SM_FW_ConvertHexFile;
    }
    // Publishes the members above to the worker thread, which ends a refused start on its next pass.
    m_BootloaderActive.store(true, std::memory_order_release);
}

BootloaderStateMachine::Progress BootloaderStateMachine::progress() const
{
    Progress now;
    now.writing = m_Writing.load();
    now.blocksAcknowledged = m_BlocksInPlace.load();
    now.blocksReadBack = m_BlocksReadBack.load();
    return now;
}

void BootloaderStateMachine::requestAbort()
{
    m_AbortRequested.store(true);
}

void BootloaderStateMachine::cutOff()
{
    m_FailureText = QStringLiteral("Bootloader Fail -> disconnect µC during write firmware!!");
    postRed(m_FailureText);
    warnIfErased();
    m_eFwState = SM_FW_Idle;
    finish(UpdateOutcome::Kind::BoardLost, false);
}

// Waits are counted in passes, not in steps, so a silent or slow board takes as many passes to fail as
// ever. A step that found nothing to take, or only a byte that answers nothing, leaves the state as it
// was and ends the pass: the reply comes with the loop's next read of the bridge, or, when it answers a
// request of this pass and is due within a fraction of a pass, while the handler awaits it. A board
// closed meanwhile ends the pass too, so that the loop's next pass ends the update as a lost board.
void BootloaderStateMachine::WriteFirmware_Handler()
{
    if (m_u16TimeOut != 0)
        --m_u16TimeOut;
    m_ReplyDueUs = 0;
    int replyWaitLeftUs = PassReplyWaitUs;
    int steps = 0;
    while (steps < StepsPerPass && isActive() && m_Link.isOpen()) {
        const FwState before = m_eFwState;
        step();
        if (m_eFwState != before)
            ++steps;
        else if (!awaitShortReply(&replyWaitLeftUs))
            break;
    }
}

// Only a reply that nothing else stands before in the ring is awaited: a stray byte ends the pass as it
// always did. Each request is awaited once, so a silent board costs one short wait, not one a pass.
bool BootloaderStateMachine::awaitShortReply(int *BudgetUs)
{
    const int dueUs = m_ReplyDueUs;
    m_ReplyDueUs = 0;
    if (dueUs == 0 || dueUs > *BudgetUs || m_Link.RxLength() > 0)
        return false;
    *BudgetUs -= dueUs;
    return m_Link.awaitRxBytes(dueUs);
}

void BootloaderStateMachine::step()
{
    if (m_Path2HexFile.isEmpty()) {
        m_FailureText = QStringLiteral("Bootloader Fail -> invalid file path!!");
        postRed(m_FailureText);
        finish(UpdateOutcome::Kind::Refused, false);
        return;
    }
    if (abortDue()) {
        abortEnd();
        return;
    }

    const FwState current = m_eFwState;
    switch (m_eFwState) {
    case SM_FW_Idle:
        failureEnd();
        break;
    case SM_FW_ConvertHexFile:
        convertHexFile();
        break;
    case SM_FW_EnterBootloaderSend:
        enterBootloaderSend();
        break;
    case SM_FW_EnterBootloaderReceive:
        enterBootloaderReceive();
        break;
    case SM_FW_GetDeviceIDSend:
        getDeviceIdSend();
        break;
    case SM_FW_GetDeviceIDReceive:
        getDeviceIdReceive();
        break;
    case SM_FW_EraseSend:
        sendRequest(BootloaderProtocol::commandFrame(BootloaderProtocol::CmdErase),
                    BootloaderProtocol::CommandWaitPasses, SM_FW_EraseReceive, "SM_FW_EraseSend");
        break;
    case SM_FW_EraseReceive:
        eraseReceive(SM_FW_GlobalEraseSend, "SM_FW_EraseReceive");
        break;
    case SM_FW_GlobalEraseSend:
        sendRequest(bytes({BootloaderProtocol::GlobalEraseCode, BootloaderProtocol::GlobalEraseChecksum}),
                    BootloaderProtocol::CommandWaitPasses, SM_FW_GlobalEraseReceive, "SM_FW_GlobalEraseSend");
        break;
    case SM_FW_GlobalEraseReceive:
        eraseReceive(SM_FW_WriteFileInit, "SM_FW_GlobalEraseReceive");
        m_Erased = m_eFwState == SM_FW_WriteFileInit;
        break;
    case SM_FW_WriteFileInit:
        writeFileInit();
        break;
    case SM_FW_WriteFileSendCMD:
        writeFileSendCmd();
        break;
    case SM_FW_WriteFileReceiveCMD:
        receiveAck(SM_FW_WriteFileSendAddr, "SM_FW_WriteFileReceiveCMD");
        break;
    case SM_FW_WriteFileSendAddr:
        writeFileSendAddr();
        break;
    case SM_FW_WriteFileReceiveAddr:
        receiveAck(SM_FW_WriteFileSendData, "SM_FW_WriteFileReceiveAddr");
        break;
    case SM_FW_WriteFileSendData:
        writeFileSendData();
        break;
    case SM_FW_WriteFileReceiveData:
        writeFileReceiveData();
        break;
    case SM_FW_WriteFileFinish:
        writeFileFinish();
        break;
    case SM_FW_VerifyInit:
        verifyInit();
        break;
    case SM_FW_VerifySendCMD:
        sendRequest(BootloaderProtocol::commandFrame(BootloaderProtocol::CmdReadMemory),
                    BootloaderProtocol::CommandWaitPasses, SM_FW_VerifyReceiveCMD, "SM_FW_VerifySendCMD");
        break;
    case SM_FW_VerifyReceiveCMD:
        receiveAck(SM_FW_VerifySendAddr, "SM_FW_VerifyReceiveCMD");
        break;
    case SM_FW_VerifySendAddr:
        verifySendAddr();
        break;
    case SM_FW_VerifyReceiveAddr:
        receiveAck(SM_FW_VerifySendLength, "SM_FW_VerifyReceiveAddr");
        break;
    case SM_FW_VerifySendLength:
        verifySendLength();
        break;
    case SM_FW_VerifyReceiveLength:
        receiveAck(SM_FW_VerifyReceiveData, "SM_FW_VerifyReceiveLength");
        break;
    case SM_FW_VerifyReceiveData:
        verifyReceiveData();
        break;
    case SM_FW_GoSendCMD:
        if (!request(BootloaderProtocol::commandFrame(BootloaderProtocol::CmdGo),
                     BootloaderProtocol::CommandWaitPasses, SM_FW_GoReceiveCMD))
            goFailed("SM_FW_GoSendCMD");
        break;
    case SM_FW_GoReceiveCMD:
        goReceive(SM_FW_GoSendAddr, "SM_FW_GoReceiveCMD");
        break;
    case SM_FW_GoSendAddr:
        if (!request(BootloaderProtocol::addressFrame(BootloaderProtocol::FlashBase),
                     BootloaderProtocol::CommandWaitPasses, SM_FW_GoReceiveAddr))
            goFailed("SM_FW_GoSendAddr");
        break;
    case SM_FW_GoReceiveAddr:
        goReceive(SM_FW_Idle, "SM_FW_GoReceiveAddr");
        break;
    default:
        fail(QStringLiteral("Bootloader Fail -> invalid State %1").arg(qint32(m_eFwState)));
        break;
    }
    // The step that met a failure names the outcome; the failure end follows in the next step.
    if (current != SM_FW_Idle && m_eFwState == SM_FW_Idle && isActive())
        m_FailedStep = current;
}

// The step that meets a failure shows it; the next step performs the failure end in SM_FW_Idle.
void BootloaderStateMachine::fail(const QString &Message)
{
    if (m_FailureText.isEmpty())
        m_FailureText = Message;
    postRed(Message);
    m_eFwState = SM_FW_Idle;
}

void BootloaderStateMachine::postRed(const QString &Message)
{
    m_Link.PostConsoleMessage(QStringLiteral("\x1b[31m") + Message + QStringLiteral("\x1b[0m"));
}

void BootloaderStateMachine::postProtectionHint()
{
    m_ProtectionHinted = true;
    m_Link.PostConsoleMessage(QStringLiteral("\x1b[33m") + QLatin1String(ProtectionHint) +
                              QStringLiteral("\x1b[0m"));
}

QByteArray BootloaderStateMachine::bytes(std::initializer_list<quint8> Bytes)
{
    return QByteArray(reinterpret_cast<const char *>(Bytes.begin()), int(Bytes.size()));
}

bool BootloaderStateMachine::takeByte(quint8 *Byte)
{
    return m_Link.RxLength() > 0 && m_Link.ReadRxByte(Byte) == 1;
}

void BootloaderStateMachine::dropWaitingBytes()
{
    quint8 byte = 0;
    while (takeByte(&byte))
        LogStatus(HandlerTag, "KILL Byte!");
}

// Nothing has been asked yet that a waiting byte could answer: it is left over from earlier (the
// firmware's output, a surplus or late reply, line noise) and would otherwise be read as this request's
// reply, shifting the whole conversation.
void BootloaderStateMachine::dropStaleBytes()
{
    int dropped = 0;
    quint8 byte = 0;
    while (takeByte(&byte))
        ++dropped;
    if (dropped > 0)
        LogStatus(HandlerTag, "%d stale Bytes dropped", dropped);
}

bool BootloaderStateMachine::request(const QByteArray &Request, quint16 WaitPasses, FwState ReceiveState)
{
    dropStaleBytes();
    if (m_Link.sendData(Request.constData(), quint16(Request.size())) != 1)
        return false;
    // The request on the wire, then a one-byte answer.
    m_ReplyDueUs = (Request.size() + 1) * BootloaderProtocol::ByteWireTimeUs + ReplyMarginUs;
    m_u16TimeOut = WaitPasses;
    m_eFwState = ReceiveState;
    return true;
}

// A request the bridge did not take may have gone out in part or not at all, and the bootloader cannot
// be told to forget half a frame: the update ends.
void BootloaderStateMachine::sendRequest(const QByteArray &Request, quint16 WaitPasses, FwState ReceiveState,
                                         const char *SendState)
{
    if (!request(Request, WaitPasses, ReceiveState))
        sendFailed(QStringLiteral("Bootloader Fail -> Send Error %1").arg(QLatin1String(SendState)));
}

// A send fails too when the board has just left the bus; the link has then closed it, and the update
// ends as for a board lost while it waited.
void BootloaderStateMachine::sendFailed(const QString &Failure)
{
    if (!m_Link.isOpen())
        cutOff();
    else
        fail(Failure);
}

void BootloaderStateMachine::armRetries()
{
    if (m_s16Retry == -1)
        m_s16Retry = BootloaderProtocol::Retries;
}

void BootloaderStateMachine::retryOrFail(FwState RetryState, const QString &Failure)
{
    if (!m_Link.isOpen()) {
        cutOff();
        return;
    }
    if (m_s16Retry > 0) {
        --m_s16Retry;
        m_eFwState = RetryState;
    } else {
        fail(Failure);
    }
}

// The finish is reported last, once the machine is idle again, so that the next start it may prompt is
// never taken for one that overlaps this update.
void BootloaderStateMachine::finish(UpdateOutcome::Kind Kind, bool RestartBoard)
{
    UpdateOutcome outcome;
    outcome.kind = Kind;
    outcome.blocksAcknowledged = m_BlocksInPlace.load();
    outcome.blocksReadBack = m_BlocksReadBack.load();
    outcome.erased = m_Erased;
    outcome.verifying = m_ReadingBack;
    if (Kind == UpdateOutcome::Kind::BlockRefused || Kind == UpdateOutcome::Kind::BlockSilent)
        outcome.failedBlock = outcome.blocksAcknowledged + 1;
    outcome.address = m_DifferingAddress;
    outcome.productId = m_ProductId;
    if (m_TooLarge) {
        outcome.imageBytes = m_BinFile.size();
        outcome.flashBytes = BootloaderProtocol::FlashSize;
    }
    outcome.message = m_FailureText;
    outcome.protectionHinted = m_ProtectionHinted;
    outcome.refusedBy = m_RefusedBy;
    outcome.bootLinesByHand = !bootLinesDriven(m_BootEntry);
    outcome.startedByGo = m_StartedByGo;
    if (Kind == UpdateOutcome::Kind::LinesNotDriven)
        outcome.linesFailure = m_Link.bootLinesFailure();
    m_Writing.store(false);
    if (m_WritePhase) {
        LogStatus(HandlerTag, "Blocks written: %d, skipped (only 0xFF): %d", m_u16BlocksWritten,
                  m_u16BlocksSkipped);
        m_WritePhase = false;
    }
    m_Erased = false;
    if (!bootLinesDriven(m_BootEntry))
        leaveByHand();
    else if (RestartBoard)
        m_Link.SetBootModeZelvan(false);
    m_BootloaderActive.store(false, std::memory_order_release);
    m_Link.reportUpdateOutcome(outcome);
    m_Link.reportFirmwareWriteFinish(outcome.succeeded() ? 1 : -1);
}

void BootloaderStateMachine::warnIfErased()
{
    if (m_Erased)
        postRed(QLatin1String(UpdateOutcome::ErasedFlashLine));
}

void BootloaderStateMachine::failureEnd()
{
    dropWaitingBytes();
    warnIfErased();
    postRed(QStringLiteral("Bootloader IDEL -> set this->m_BootloaderActive = false"));
    finish(failureKind(), m_RestartAtEnd);
}

UpdateOutcome::Kind BootloaderStateMachine::failureKind() const
{
    using Kind = UpdateOutcome::Kind;
    switch (m_FailedStep) {
    case SM_FW_EnterBootloaderSend:
        return m_RestartAtEnd ? Kind::NoSync : Kind::LinesNotDriven;
    case SM_FW_EnterBootloaderReceive:
    case SM_FW_GetDeviceIDSend:
        return Kind::NoSync;
    case SM_FW_GetDeviceIDReceive:
        if (m_TooLarge)
            return Kind::Refused;
        return m_ProductId != 0 && m_ProductId != BootloaderProtocol::SupportedProductId ? Kind::WrongId
                                                                                         : Kind::NoSync;
    case SM_FW_EraseSend:
    case SM_FW_EraseReceive:
    case SM_FW_GlobalEraseSend:
    case SM_FW_GlobalEraseReceive:
        return Kind::EraseRefused;
    case SM_FW_WriteFileInit:
    case SM_FW_WriteFileSendCMD:
    case SM_FW_WriteFileReceiveCMD:
    case SM_FW_WriteFileSendAddr:
    case SM_FW_WriteFileReceiveAddr:
    case SM_FW_WriteFileSendData:
    case SM_FW_WriteFileReceiveData:
        return m_Nacked ? Kind::BlockRefused : Kind::BlockSilent;
    case SM_FW_WriteFileFinish:
        return Kind::UnexpectedReply;
    case SM_FW_VerifyInit:
    case SM_FW_VerifySendCMD:
    case SM_FW_VerifyReceiveCMD:
    case SM_FW_VerifySendAddr:
    case SM_FW_VerifyReceiveAddr:
    case SM_FW_VerifySendLength:
    case SM_FW_VerifyReceiveLength:
    case SM_FW_VerifyReceiveData:
        return m_VerifyDiffers ? Kind::VerifyDiffers : Kind::ReadBackFailed;
    case SM_FW_GoSendCMD:
    case SM_FW_GoReceiveCMD:
    case SM_FW_GoSendAddr:
    case SM_FW_GoReceiveAddr:
        // The image is in place before the Go; a Go that fails leaves the board in its bootloader.
        return Kind::Written;
    case SM_FW_Idle:
    case SM_FW_ConvertHexFile:
        break;
    }
    return Kind::Refused;
}

void BootloaderStateMachine::convertHexFile()
{
    HexConversionDetails details;
    const qint8 result = convertHexFileToImage(&m_HexInFile, &m_BinFile, &details);
    if (result != 1) {
        fail(QStringLiteral("Bootloader Fail -> ErrorCode %1").arg(result));
        // The code alone does not say which line is wrong, nor how.
        if (details.failedLine > 0)
            postRed(QStringLiteral("Bootloader Fail -> ErrorCode %1: %2")
                        .arg(result)
                        .arg(hexConversionReason(result, details)));
    } else if (m_BinFile.size() == 0) {
        // Nothing to write: refuse before the flash is erased.
        fail(QStringLiteral("Bootloader Fail -> Hex-File holds no data!!"));
    } else {
        // Stored files written without the record are still taken, with a word of warning.
        if (!details.endOfFileRecord)
            m_Link.PostConsoleMessage(QStringLiteral(
                "\x1b[33mHex-File has no end-of-file record: the file may be cut short\x1b[0m"));
        m_eFwState = SM_FW_EnterBootloaderSend;
    }
}

// The restart silences the firmware; the bridge's queues and the receive ring are emptied behind it, so
// that nothing the firmware said (a "y" is the ACK byte) is taken for the sync's answer.
void BootloaderStateMachine::enterBootloaderSend()
{
    // A board whose lines cannot be driven is left as it is: no restart into the firmware afterwards.
    if (!bootLinesDriven(m_BootEntry)) {
        // BOOT0 was set by hand: only the line setting changes.
        if (m_Link.setBootloaderFraming(true) < 0) {
            fail(QStringLiteral("Bootloader Fail -> line settings not changed"));
            return;
        }
    } else if (const QString why = m_Link.SetBootModeZelvan(true); !why.isEmpty()) {
        m_RestartAtEnd = false;
        fail(QStringLiteral("Bootloader Fail -> ") + why);
        return;
    }
    m_Link.flushBuffers();
    armRetries();
    if (!request(bytes({BootloaderProtocol::Sync}), BootloaderProtocol::SyncWaitPasses,
                 SM_FW_EnterBootloaderReceive))
        retryOrFail(SM_FW_EnterBootloaderSend,
                    QStringLiteral("Bootloader Fail -> Send Error SM_FW_EnterBootloaderSend"));
}

void BootloaderStateMachine::enterBootloaderReceive()
{
    quint8 byte = 0;
    // A bootloader entered by hand may have been synced by an earlier run: it NACKs the sync byte.
    const bool synced =
        takeByte(&byte) && (byte == BootloaderProtocol::Ack ||
                            (!bootLinesDriven(m_BootEntry) && byte == BootloaderProtocol::Nack));
    if (synced) {
        m_s16Retry = -1;
        m_eFwState = SM_FW_GetDeviceIDSend;
        return;
    }
    if (waitRanOut())
        retryOrFail(SM_FW_EnterBootloaderSend,
                    QStringLiteral("Bootloader Fail -> EnterBootloader Time Error"));
}

void BootloaderStateMachine::getDeviceIdSend()
{
    m_Link.flushBuffers();
    armRetries();
    if (!request(BootloaderProtocol::commandFrame(BootloaderProtocol::CmdGetId),
                 BootloaderProtocol::CommandWaitPasses, SM_FW_GetDeviceIDReceive))
        retryOrFail(SM_FW_GetDeviceIDSend,
                    QStringLiteral("Bootloader Fail -> Send Error SM_FW_GetDeviceIDSend"));
}

void BootloaderStateMachine::getDeviceIdReceive()
{
    if (m_Link.RxLength() >= BootloaderProtocol::GetIdReplyLength) {
        quint8 byte = 0;
        takeByte(&byte);
        if (byte != BootloaderProtocol::Ack) {
            // A stray byte before the reply: the next step looks at the byte behind it.
            LogError(HandlerTag, "SM_FW_GetDeviceIDSend ACK1 miss");
            return;
        }
        quint8 count = 0;
        takeByte(&count);
        quint16 id = 0;
        // The reply carries count + 1 ID bytes, most significant first; the last two form the product ID.
        for (int i = 0; i < int(quint8(count + 1)); ++i) {
            if (!takeByte(&byte))
                break;
            id = quint16(id * 256 + byte);
        }
        m_ProductId = id;
        if (id == BootloaderProtocol::SupportedProductId) {
            if (!takeByte(&byte) || byte != BootloaderProtocol::Ack) {
                LogError(HandlerTag, "SM_FW_GetDeviceIDSend ACK2 miss");
                m_eFwState = SM_FW_Idle;
                return;
            }
            // The part is known now: an image it cannot hold must not cost the board its firmware.
            if (m_BinFile.size() > qint64(BootloaderProtocol::FlashSize)) {
                m_TooLarge = true;
                fail(QStringLiteral("Bootloader Fail -> Image of %1 Bytes does not fit the %2 Bytes of Flash "
                                    "(STM32 ID 0x%3)")
                         .arg(m_BinFile.size())
                         .arg(BootloaderProtocol::FlashSize)
                         .arg(id, 4, 16, QLatin1Char('0')));
                return;
            }
            m_eFwState = SM_FW_EraseSend;
            return;
        }
        retryOrFail(SM_FW_GetDeviceIDSend,
                    QString::asprintf("Bootloader Fail -> STM32 ID: 0x%04x not supported", id));
        return;
    }
    if (!waitRanOut())
        return;
    quint8 byte = 0;
    if (takeByte(&byte) && byte == BootloaderProtocol::Nack)
        LogError(HandlerTag, "SM_FW_GetDeviceIDSend NACK");
    fail(QStringLiteral("Bootloader Fail -> Time Error SM_FW_GetDeviceIDReceive %1 Bytes")
             .arg(m_Link.RxLength()));
}

// A NACK does not end the wait, but it is remembered: a refused erase is told apart from a silent one.
void BootloaderStateMachine::eraseReceive(FwState Next, const char *TimeErrorState)
{
    quint8 byte = 0;
    if (takeByte(&byte)) {
        if (byte == BootloaderProtocol::Ack) {
            m_EraseNacked = false;
            m_eFwState = Next;
            return;
        }
        m_EraseNacked = m_EraseNacked || byte == BootloaderProtocol::Nack;
    }
    if (!waitRanOut())
        return;
    if (takeByte(&byte) && byte == BootloaderProtocol::Nack) {
        LogError(HandlerTag, "SM_FW_GetDeviceIDSend NACK");
        m_EraseNacked = true;
    }
    fail(QStringLiteral("Bootloader Fail -> Time Error %1").arg(QLatin1String(TimeErrorState)));
    if (m_EraseNacked) {
        postProtectionHint();
        const bool globalErase = Next == SM_FW_WriteFileInit;
        m_RefusedBy = globalErase ? UpdateOutcome::Protection::Write : UpdateOutcome::Protection::Read;
        m_Link.PostConsoleMessage(QStringLiteral("\x1b[33m") +
                                  QLatin1String(globalErase ? WriteProtectionLine : ReadProtectionLine) +
                                  QStringLiteral("\x1b[0m"));
    }
    m_EraseNacked = false;
}

void BootloaderStateMachine::writeFileInit()
{
    if (!m_BinFile.isOpen()) {
        fail(QStringLiteral("Bootloader Fail -> invalid State %1").arg(qint32(m_eFwState)));
        return;
    }
    const qint64 size = m_BinFile.size();
    m_u32FlashAddress = BootloaderProtocol::FlashBase;
    m_u32BytesLeft = quint32(size);
    m_u16BlocksLeft = quint16((size + BootloaderProtocol::BlockSize - 1) / BootloaderProtocol::BlockSize);
    m_u16BlocksWritten = 0;
    m_u16BlocksSkipped = 0;
    m_WritePhase = true;
    m_Writing.store(true);
    m_Link.PostConsoleMessage(QStringLiteral("Write Firmware File:"));
    m_Link.PostConsoleText(QStringLiteral("\n*"), false);
    m_eFwState = SM_FW_WriteFileSendCMD;
}

// Takes the next block of the image. Blocks of only 0xFF are passed over, all in this one step: the
// global erase left exactly that in the flash. Each still gets its star, so that the progress row keeps
// one star per block of the image.
void BootloaderStateMachine::writeFileSendCmd()
{
    int skipped = 0;
    bool readable = true;
    while (m_u32BytesLeft > 0) {
        const int length = int(qMin<quint32>(m_u32BytesLeft, BootloaderProtocol::BlockSize));
        m_Block = m_BinFile.read(length);
        if (m_Block.size() != length) {
            readable = false;
            break;
        }
        if (m_Block.count(char(BootloaderProtocol::ErasedByte)) != length)
            break;
        ++skipped;
        --m_u16BlocksLeft;
        m_u32BytesLeft -= quint32(length);
        m_u32FlashAddress += quint32(length);
    }
    if (skipped > 0) {
        m_u16BlocksSkipped += quint16(skipped);
        m_BlocksInPlace.fetch_add(skipped);
        m_Link.PostConsoleText(QString(skipped, QLatin1Char('*')), false);
    }
    if (!readable)
        fail(QStringLiteral("Bootloader Fail -> image file unreadable"));
    else if (m_u32BytesLeft == 0)
        m_eFwState = afterLastBlock();
    else
        sendRequest(BootloaderProtocol::commandFrame(BootloaderProtocol::CmdWriteMemory),
                    BootloaderProtocol::CommandWaitPasses, SM_FW_WriteFileReceiveCMD,
                    "SM_FW_WriteFileSendCMD");
}

void BootloaderStateMachine::receiveAck(FwState Next, const char *State)
{
    quint8 byte = 0;
    if (takeByte(&byte)) {
        if (byte == BootloaderProtocol::Ack) {
            m_eFwState = Next;
            return;
        }
        if (byte == BootloaderProtocol::Nack) {
            m_Nacked = true;
            LogError(HandlerTag, "%s -> Get NACK %d", State, m_u16BlocksLeft);
            if (m_eFwState == SM_FW_WriteFileReceiveCMD)
                postProtectionHint();
            m_eFwState = SM_FW_Idle;
            return;
        }
    }
    if (waitRanOut())
        fail(QStringLiteral("Bootloader Fail -> Time Error %1").arg(QLatin1String(State)));
}

void BootloaderStateMachine::writeFileSendAddr()
{
    sendRequest(BootloaderProtocol::addressFrame(m_u32FlashAddress), BootloaderProtocol::CommandWaitPasses,
                SM_FW_WriteFileReceiveAddr, "SM_FW_WriteFileSendAddr");
}

void BootloaderStateMachine::writeFileSendData()
{
    const int length = m_Block.size();
    // The bootloader takes whole words only; erased bytes behind the image's end change nothing.
    QByteArray words = m_Block;
    while (words.size() % BootloaderProtocol::WriteLengthMultiple != 0)
        words.append(char(BootloaderProtocol::ErasedByte));
    QByteArray frame;
    frame.reserve(words.size() + 2);
    quint8 checksum = quint8(words.size() - 1);
    frame.append(char(checksum));
    for (char byte : qAsConst(words))
        checksum ^= quint8(byte);
    frame.append(words);
    frame.append(char(checksum));
    m_u32BytesLeft -= quint32(length);
    m_u32FlashAddress += quint32(length);
    sendRequest(frame, BootloaderProtocol::DataWaitPasses, SM_FW_WriteFileReceiveData,
                "SM_FW_WriteFileSendData");
}

void BootloaderStateMachine::writeFileReceiveData()
{
    quint8 byte = 0;
    if (takeByte(&byte)) {
        if (byte == BootloaderProtocol::Ack) {
            --m_u16BlocksLeft;
            ++m_u16BlocksWritten;
            m_BlocksInPlace.fetch_add(1);
            m_Link.PostConsoleText(QStringLiteral("*"), false);
            m_eFwState = m_u16BlocksLeft > 0 ? SM_FW_WriteFileSendCMD : afterLastBlock();
            return;
        }
        if (byte == BootloaderProtocol::Nack) {
            m_Nacked = true;
            LogError(HandlerTag, "SM_FW_WriteFileReceiveData -> Get NACK %d", m_u16BlocksLeft);
            postProtectionHint();
            m_eFwState = SM_FW_Idle;
            return;
        }
    }
    if (waitRanOut())
        fail(QStringLiteral("Bootloader Fail -> Time Error SM_FW_WriteFileReceiveData"));
}

// The last block's ACK (or the read-back's last block) was the bootloader's last word. A byte still
// waiting (a NACK, a surplus ACK) means a reply was taken for another request's, so the flash cannot be
// trusted to hold the image.
void BootloaderStateMachine::writeFileFinish()
{
    quint8 byte = 0;
    if (takeByte(&byte)) {
        fail(QString::asprintf("Bootloader Fail -> unexpected Byte 0x%02x after the last block", byte));
        return;
    }
    m_Link.PostConsoleMessage(QString());
    if (m_BootEntry == BootEntry::ByHandThenGo) {
        m_eFwState = SM_FW_GoSendCMD;
        return;
    }
    m_eFwState = SM_FW_Idle;
    finish(UpdateOutcome::Kind::Written, true);
}

void BootloaderStateMachine::goReceive(FwState Next, const char *State)
{
    quint8 byte = 0;
    if (takeByte(&byte)) {
        if (byte == BootloaderProtocol::Nack) {
            goFailed(State);
            return;
        }
        if (byte == BootloaderProtocol::Ack) {
            if (Next != SM_FW_Idle) {
                m_eFwState = Next;
                return;
            }
            m_StartedByGo = true;
            m_Link.PostConsoleMessage(QStringLiteral("Bootloader Go -> firmware started at 0x%1")
                                          .arg(BootloaderProtocol::FlashBase, 8, 16, QLatin1Char('0')));
            m_eFwState = SM_FW_Idle;
            finish(UpdateOutcome::Kind::Written, false);
            return;
        }
    }
    if (waitRanOut())
        goFailed(State);
}

void BootloaderStateMachine::goFailed(const char *State)
{
    LogError(HandlerTag, "%s -> Go not acknowledged", State);
    m_eFwState = SM_FW_Idle;
    finish(UpdateOutcome::Kind::Written, false);
}

void BootloaderStateMachine::leaveByHand()
{
    if (!m_Link.isOpen())
        return;
    // The firmware speaks 8N1; the window's console reads it so once the board runs it.
    m_Link.setBootloaderFraming(false);
    if (!m_StartedByGo)
        m_Link.PostConsoleMessage(QStringLiteral("\x1b[33m") + QLatin1String(StaysInBootloaderLine) +
                                  QStringLiteral("\x1b[0m"));
}

BootloaderStateMachine::FwState BootloaderStateMachine::afterLastBlock() const
{
    return m_VerifyAfterWrite ? SM_FW_VerifyInit : SM_FW_WriteFileFinish;
}

// Only where no request is in flight and the next one would begin a step: before the conversion, each
// bootloader entry, Get ID and the erase, and before each block's Write Memory or Read Memory. A stop
// after the erase therefore always comes with the progress row begun.
bool BootloaderStateMachine::abortDue() const
{
    if (!m_AbortRequested.load())
        return false;
    switch (m_eFwState) {
    case SM_FW_ConvertHexFile:
    case SM_FW_EnterBootloaderSend:
    case SM_FW_GetDeviceIDSend:
    case SM_FW_EraseSend:
    case SM_FW_WriteFileSendCMD:
    case SM_FW_VerifySendCMD:
        return true;
    default:
        return false;
    }
}

void BootloaderStateMachine::abortEnd()
{
    dropWaitingBytes();
    postRed(QStringLiteral("Bootloader Abort -> stopped on request"));
    // A stop during the read-back leaves the whole image written.
    if (m_eFwState != SM_FW_VerifySendCMD)
        warnIfErased();
    m_eFwState = SM_FW_Idle;
    finish(UpdateOutcome::Kind::Interrupted, m_RestartAtEnd);
}

void BootloaderStateMachine::verifyInit()
{
    if (!m_BinFile.seek(0)) {
        fail(QStringLiteral("Bootloader Fail -> image file unreadable"));
        return;
    }
    m_u32FlashAddress = BootloaderProtocol::FlashBase;
    m_u32BytesLeft = quint32(m_BinFile.size());
    m_ReadingBack = true;
    m_eFwState = SM_FW_VerifySendCMD;
}

void BootloaderStateMachine::verifySendAddr()
{
    sendRequest(BootloaderProtocol::addressFrame(m_u32FlashAddress), BootloaderProtocol::CommandWaitPasses,
                SM_FW_VerifyReceiveAddr, "SM_FW_VerifySendAddr");
}

void BootloaderStateMachine::verifySendLength()
{
    m_VerifyLength = int(qMin<quint32>(m_u32BytesLeft, BootloaderProtocol::BlockSize));
    const quint8 lastIndex = quint8(m_VerifyLength - 1);
    // The ACK and the block's bytes come in one reply; both are awaited as long as a data block.
    sendRequest(bytes({lastIndex, BootloaderProtocol::complement(lastIndex)}),
                BootloaderProtocol::DataWaitPasses, SM_FW_VerifyReceiveLength, "SM_FW_VerifySendLength");
}

void BootloaderStateMachine::verifyReceiveData()
{
    if (m_Link.RxLength() < m_VerifyLength) {
        if (waitRanOut())
            fail(QStringLiteral("Bootloader Fail -> Time Error SM_FW_VerifyReceiveData"));
        return;
    }
    const QByteArray expected = m_BinFile.read(m_VerifyLength);
    if (expected.size() != m_VerifyLength) {
        fail(QStringLiteral("Bootloader Fail -> image file unreadable"));
        return;
    }
    for (int i = 0; i < m_VerifyLength; ++i) {
        quint8 byte = 0;
        takeByte(&byte);
        if (byte != quint8(expected.at(i))) {
            m_VerifyDiffers = true;
            m_DifferingAddress = m_u32FlashAddress + quint32(i);
            fail(QString::asprintf("Bootloader Fail -> Verify Error at 0x%08x: read 0x%02x, expected 0x%02x",
                                   m_u32FlashAddress + quint32(i), byte, quint8(expected.at(i))));
            return;
        }
    }
    m_u32FlashAddress += quint32(m_VerifyLength);
    m_u32BytesLeft -= quint32(m_VerifyLength);
    m_BlocksReadBack.fetch_add(1);
    m_eFwState = m_u32BytesLeft > 0 ? SM_FW_VerifySendCMD : SM_FW_WriteFileFinish;
}
