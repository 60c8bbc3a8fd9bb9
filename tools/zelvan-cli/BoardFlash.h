// Writing one board: its own connection and device worker, the update's progress and outcome as the
// worker reports them in values, and the board's outcome in words and as an exit code.
#pragma once

#include "firmware/BootEntry.h"
#include "firmware/BootloaderProtocol.h"
#include "firmware/UpdateOutcome.h"
#include "tools/zelvan-cli/UpdateVerdict.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <memory>

class BoardConnection;
class BridgeLibrary;

class BoardFlash : public QObject
{
    Q_OBJECT

public:
    struct Plan
    {
        QString hexPath;
        qint64 imageBytes = 0;
        bool verify = false;
        BootEntry bootEntry = BootEntry::Lines;

        // Write Memory blocks of the image.
        int blocks() const
        {
            return int((imageBytes + BootloaderProtocol::BlockSize - 1) / BootloaderProtocol::BlockSize);
        }
    };
    enum class Phase
    {
        Opening,
        Starting, // bootloader entry, Get ID, erase
        Writing,
        Finishing, // reading the flash back (with verify), restarting into the firmware
        Finished,
    };

    BoardFlash(BridgeLibrary &library, const QString &serialNumber, const Plan &plan,
               QObject *parent = nullptr);
    ~BoardFlash() override;

    // Opens the board and starts its update; a board that does not open is finished at once.
    void start();
    // Asks the update to stop at its next block boundary; the board is then restarted into its firmware.
    void stop();

    QString serialNumber() const { return m_SerialNumber; }
    Phase phase() const;
    int blocks() const { return m_Plan.blocks(); }
    bool verifies() const { return m_Plan.verify; }
    int blocksWritten() const;
    int blocksReadBack() const;
    qint64 elapsedMs() const;

    // Once finished.
    int exitCode() const { return m_Verdict.exitCode; }
    QString result() const { return m_Verdict.result; } // a word or two for the summary table
    QString detail() const { return m_Verdict.detail; } // a sentence for the board's line
    QString hint() const;                               // a line more when the chip refused
    qint64 bytesWritten() const;

signals:
    void finished();

private:
    void onUpdateFinished(const UpdateOutcome &outcome);
    void conclude(const UpdateVerdict &verdict);

    BridgeLibrary &m_Library;
    QString m_SerialNumber;
    Plan m_Plan;
    std::unique_ptr<BoardConnection> m_Connection;
    QElapsedTimer m_Clock;
    qint64 m_ElapsedMs = 0;
    bool m_Opened = false;
    bool m_Finished = false;
    bool m_StopRequested = false;
    UpdateOutcome m_Outcome;
    UpdateVerdict m_Verdict;
};
