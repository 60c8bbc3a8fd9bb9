// The steps of a board check, run through the device worker as the loader runs them.
#pragma once

#include "platform/StopSignal.h"
#include "tools/zelvan-cli/BoardConnection.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/BridgeDiagnostics.h"

#include <QByteArray>
#include <QString>
#include <QTextStream>

// Each step prints its verdict line and tells whether it passed. The worker's receive ring is read here,
// in the thread that made the worker, as the main window reads it in serial mode.
class BoardCheck
{
public:
    // A stop cuts the step under way short; that step then prints no verdict.
    BoardCheck(KZ_SI_USBXpressDev &worker, QTextStream &out, const StopSignal &stop)
        : m_Worker(worker), m_Out(out), m_Stop(stop)
    {
    }

    // The verdict on opening the board by its serial number, with its bridge chip and the reason of a
    // refusal where the back end tells them.
    bool open(BoardConnection::Opened opened, BridgeDiagnostics *diagnostics, quint32 deviceNum);
    // Restarts the firmware and shows what the board says within ListenMs.
    bool reset();
    // Restarts into the system bootloader, syncs and reads the product ID; erases and writes nothing.
    bool bootloader();
    // In the bootloader the last step synced with: reads the option bytes (or meets the read protection's
    // refusal) and fails on a protection that makes a flash fail, saying how to lift it.
    bool protection();
    // Restarts into the firmware and waits for the board to speak.
    bool firmware();
    // After a stop: the board runs its firmware again, whichever step was cut short.
    void restartAfterStop();

    static constexpr int ListenMs = 2000;

private:
    QByteArray listen(int durationMs, int enoughBytes);
    // Why the step could not drive the boot lines (and what the worker said, if anything), with the ways
    // around it the first time a reason comes up; later steps that meet the same reason point back to it.
    QString linesRefusal(const QString &step, const QString &said = QString());
    bool verdict(bool passed, const QString &step, const QString &text);
    void showBoardText(const QByteArray &text);

    KZ_SI_USBXpressDev &m_Worker;
    QTextStream &m_Out;
    const StopSignal &m_Stop;
    bool m_Synced = false; // the bootloader answered the sync byte
    // The boot lines' reason whose ways around were said, and the step that said them.
    QString m_AdvisedReason;
    QString m_AdvisedStep;
};
