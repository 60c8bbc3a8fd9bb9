// One board's update from open to outcome. Progress and outcome come from the worker as values.
#include "tools/zelvan-cli/BoardFlash.h"

#include "firmware/BootloaderStateMachine.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "tools/zelvan-cli/OpenBoard.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QTimer>

BoardFlash::BoardFlash(BridgeLibrary &library, const QString &serialNumber, const Plan &plan, QObject *parent)
    : QObject(parent), m_Library(library), m_SerialNumber(serialNumber), m_Plan(plan)
{
}

BoardFlash::~BoardFlash() = default;

void BoardFlash::start()
{
    // Started before the open, so a board that fails to open still reports how long the open took;
    // it is restarted once the update begins.
    m_Clock.start();
    m_Connection = std::make_unique<BoardConnection>(m_Library);
    // Each open failure concludes at once with its own exit code and short result; a bus error
    // counts as NoSuchBoard.
    switch (m_Connection->open(m_SerialNumber)) {
    case BoardConnection::Opened::Missing:
        conclude({CliExit::NoSuchBoard, QStringLiteral("missing"), QStringLiteral("not plugged in")});
        return;
    case BoardConnection::Opened::Busy:
        conclude({CliExit::BoardBusy, QStringLiteral("busy"),
                  QStringLiteral("another program holds the board open%1; nothing was written")
                      .arg(holderNamed(*m_Connection))});
        return;
    case BoardConnection::Opened::Permission:
        conclude({CliExit::NoPermission, QStringLiteral("no permission"),
                  openRefusal(BoardConnection::Opened::Permission, m_SerialNumber)});
        return;
    case BoardConnection::Opened::BusError:
        conclude({CliExit::NoSuchBoard, QStringLiteral("bus error"),
                  openRefusal(BoardConnection::Opened::BusError, m_SerialNumber)});
        return;
    case BoardConnection::Opened::Yes:
        break;
    }
    // The open waits while handling events, so stop() can run during it. m_Opened was still false
    // then, so no abort was sent; the flag is honoured here, before anything is written.
    if (m_StopRequested) {
        conclude({CliExit::Interrupted, QStringLiteral("interrupted"),
                  QStringLiteral("stopped before the update began; nothing was written")});
        return;
    }
    KZ_SI_USBXpressDev &worker = m_Connection->worker();
    // Connected before the update starts, so an outcome reported straight away is not missed.
    connect(&worker, &KZ_SI_USBXpressDev::updateFinished, this, &BoardFlash::onUpdateFinished);
    m_Opened = true;
    m_Clock.restart();
    worker.startFirmwareUpdate(m_Plan.hexPath, m_Plan.verify, m_Plan.bootEntry);
}

void BoardFlash::stop()
{
    m_StopRequested = true;
    // An abort is sent only while an update runs. Before the open the flag alone is set and
    // start() acts on it; after the finish there is nothing to stop.
    if (m_Opened && !m_Finished)
        m_Connection->worker().abortFirmwareUpdate();
}

BoardFlash::Phase BoardFlash::phase() const
{
    if (m_Finished)
        return Phase::Finished;
    if (!m_Opened)
        return Phase::Opening;
    const auto progress = m_Connection->worker().updateProgress();
    if (!progress.writing)
        return Phase::Starting;
    // blocks() rounds up, so the last, partial block counts too. Once every block is acknowledged,
    // the remaining work is the read-back and the restart.
    return progress.blocksAcknowledged < m_Plan.blocks() ? Phase::Writing : Phase::Finishing;
}

int BoardFlash::blocksWritten() const
{
    // After conclude the connection is gone, so the counts come from the stored outcome.
    if (m_Finished)
        return m_Outcome.blocksAcknowledged;
    return m_Opened ? m_Connection->worker().updateProgress().blocksAcknowledged : 0;
}

int BoardFlash::blocksReadBack() const
{
    if (m_Finished)
        return m_Outcome.blocksReadBack;
    return m_Opened ? m_Connection->worker().updateProgress().blocksReadBack : 0;
}

qint64 BoardFlash::elapsedMs() const
{
    if (m_Finished)
        return m_ElapsedMs;
    return m_Clock.isValid() ? m_Clock.elapsed() : 0;
}

qint64 BoardFlash::bytesWritten() const
{
    // A success reports the whole image. Otherwise it reports the acknowledged blocks times the
    // block size, capped at the image size because the last block may be partial.
    if (m_Outcome.succeeded())
        return m_Plan.imageBytes;
    return qMin<qint64>(m_Plan.imageBytes, qint64(blocksWritten()) * BootloaderProtocol::BlockSize);
}

QString BoardFlash::hint() const
{
    if (!m_Outcome.protectionHinted)
        return QString();
    // Where the refused step names the protection, the user gets the one command that lifts it.
    switch (m_Outcome.refusedBy) {
    case UpdateOutcome::Protection::Write:
        return QStringLiteral("refused: write protection is on; zelvan-cli unprotect --write lifts it (the "
                              "flash stays as it is)");
    case UpdateOutcome::Protection::Read:
        return QStringLiteral("refused: read protection is on; zelvan-cli unprotect --read lifts it (and "
                              "erases the whole flash)");
    case UpdateOutcome::Protection::Unknown:
        break;
    }
    // When the refused protection is not known, the state machine's general hint is shown without
    // its "Bootloader Hint -> " prefix.
    const QString hint = QLatin1String(BootloaderStateMachine::ProtectionHint);
    const QString prefix = QStringLiteral("Bootloader Hint -> ");
    return hint.startsWith(prefix) ? hint.mid(prefix.size()) : hint;
}

void BoardFlash::onUpdateFinished(const UpdateOutcome &outcome)
{
    // An outcome arriving after the board was concluded (for example after a refusal in start) is
    // ignored, so the first verdict stands.
    if (m_Finished)
        return;
    m_Outcome = outcome;
    conclude(verdictOf(outcome, m_Plan.blocks(), m_Plan.verify));
}

void BoardFlash::conclude(const UpdateVerdict &verdict)
{
    // Elapsed time is frozen here, so elapsedMs() stays fixed once the connection is released.
    m_ElapsedMs = m_Clock.elapsed();
    m_Verdict = verdict;
    m_Finished = true;
    // The worker's thread ends with the connection; the board is closed first.
    m_Connection.reset();
    // Reported from the event loop, so a board that finishes inside start() does not report re-entrantly.
    QTimer::singleShot(0, this, &BoardFlash::finished);
}
