// One board's update from open to outcome. The failure's kind is read from the update's own red
// messages, which name the step that failed.
#include "tools/zelvan-cli/BoardFlash.h"

#include "firmware/BootloaderProtocol.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "usb/ConsoleDataType.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QTimer>

namespace {

// Failures the update names in its red messages, and what they mean to the user.
struct KnownFailure
{
    const char *text;
    int exitCode;
    const char *result;
};

constexpr KnownFailure KnownFailures[] = {
    {"EnterBootloader Time Error", CliExit::BootloaderSilent, "no bootloader"},
    {"Time Error SM_FW_GetDeviceIDReceive", CliExit::BootloaderSilent, "no bootloader"},
    {"disconnect \xb5"
     "C during write firmware",
     CliExit::NoSuchBoard, "board gone"},
    {"Bootloader Fail -> ErrorCode", CliExit::HexRefused, "HEX refused"},
    {"Verify Error", CliExit::WriteFailed, "verify failed"},
    {"does not fit the", CliExit::HexRefused, "too large"},
};

const QString ErasedSentence =
    QStringLiteral("the flash was erased; the board has no firmware until it is written again");

} // namespace

BoardFlash::BoardFlash(BridgeLibrary &library, const QString &serialNumber, const Plan &plan, QObject *parent)
    : QObject(parent), m_Library(library), m_SerialNumber(serialNumber), m_Plan(plan)
{
}

BoardFlash::~BoardFlash() = default;

void BoardFlash::start()
{
    m_Clock.start();
    m_Connection = std::make_unique<BoardConnection>(m_Library);
    switch (m_Connection->open(m_SerialNumber)) {
    case BoardConnection::Opened::Missing:
        conclude(CliExit::NoSuchBoard, QStringLiteral("missing"), QStringLiteral("not plugged in"));
        return;
    case BoardConnection::Opened::Busy:
        conclude(CliExit::BoardBusy, QStringLiteral("busy"),
                 QStringLiteral("another program holds the board open; nothing was written"));
        return;
    case BoardConnection::Opened::Yes:
        break;
    }
    if (m_StopRequested) {
        conclude(CliExit::Interrupted, QStringLiteral("interrupted"),
                 QStringLiteral("stopped before the update began; nothing was written"));
        return;
    }
    KZ_SI_USBXpressDev &worker = m_Connection->worker();
    connect(&worker, &KZ_SI_USBXpressDev::SIGNAL_newDataAvailable, this, [this](quint8 DataType) {
        if (DataType == ConsoleDataType::Messages)
            drainMessages();
    });
    connect(&worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish, this,
            &BoardFlash::onFirmwareWriteFinish);
    m_Phase = Phase::Starting;
    m_Clock.restart();
    worker.startFirmwareUpdate(m_Plan.hexPath, m_Plan.verify);
}

void BoardFlash::stop()
{
    m_StopRequested = true;
    if (m_Phase != Phase::Opening && m_Phase != Phase::Finished)
        m_Connection->worker().abortFirmwareUpdate();
}

qint64 BoardFlash::elapsedMs() const
{
    if (m_Phase == Phase::Finished)
        return m_ElapsedMs;
    return m_Clock.isValid() ? m_Clock.elapsed() : 0;
}

qint64 BoardFlash::bytesWritten() const
{
    if (m_Succeeded)
        return m_Plan.imageBytes;
    return qMin<qint64>(m_Plan.imageBytes, qint64(blocksWritten()) * BootloaderProtocol::BlockSize);
}

void BoardFlash::drainMessages()
{
    // A message signal still queued when the board finished finds the worker gone.
    if (!m_Connection)
        return;
    KZ_SI_USBXpressDev &worker = m_Connection->worker();
    QByteArray text;
    quint8 byte = 0;
    while (worker.ReadMsgByte(&byte) == 1)
        text.append(char(byte));
    m_Messages.append(text);
    if (m_Phase == Phase::Starting && m_Messages.writeStarted())
        m_Phase = Phase::Writing;
    if (m_Phase == Phase::Writing && blocksWritten() >= m_Plan.blocks())
        m_Phase = Phase::Finishing;
}

void BoardFlash::onFirmwareWriteFinish(qint8 Result)
{
    if (m_Phase == Phase::Finished)
        return;
    drainMessages();
    if (Result == 1) {
        m_Succeeded = true;
        conclude(CliExit::Success, m_Plan.verify ? QStringLiteral("verified") : QStringLiteral("written"),
                 m_Plan.verify ? QStringLiteral("written and verified") : QStringLiteral("written"));
        return;
    }
    const QString progress =
        QStringLiteral("after %1 of %2 blocks").arg(blocksWritten()).arg(m_Plan.blocks());
    if (m_StopRequested) {
        conclude(CliExit::Interrupted, QStringLiteral("interrupted"),
                 m_Messages.writeStarted()
                     ? QStringLiteral("stopped %1 and restarted into its firmware; the board is left "
                                      "half-written (%2)")
                           .arg(progress, ErasedSentence)
                     : QStringLiteral("stopped before the flash was erased and restarted into its firmware"));
        return;
    }
    const QString reason = m_Messages.failureReason();
    const QString erased = m_Messages.writeStarted() ? QStringLiteral("; ") + ErasedSentence : QString();
    for (const KnownFailure &known : KnownFailures) {
        if (reason.contains(QString::fromLatin1(known.text))) {
            conclude(known.exitCode, QString::fromLatin1(known.result), reason + erased);
            return;
        }
    }
    const QString detail = reason.isEmpty() ? QStringLiteral("the bootloader refused the write") : reason;
    conclude(CliExit::WriteFailed, QStringLiteral("write failed"),
             m_Messages.writeStarted()
                 ? detail + QStringLiteral(" (") + progress + QStringLiteral(")") + erased
                 : detail);
}

void BoardFlash::conclude(int exitCode, const QString &result, const QString &detail)
{
    m_ElapsedMs = m_Clock.elapsed();
    m_ExitCode = exitCode;
    m_Result = result;
    m_Detail = detail;
    m_Phase = Phase::Finished;
    // The worker's thread ends with the connection; the board is closed first.
    m_Connection.reset();
    // Reported from the event loop, so a board that finishes inside start() does not report re-entrantly.
    QTimer::singleShot(0, this, &BoardFlash::finished);
}
