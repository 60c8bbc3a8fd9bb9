// Writing one board: its own connection and device worker, the update's progress as the worker
// reports it, and the board's outcome in words and as an exit code.
#pragma once

#include "firmware/BootloaderProtocol.h"
#include "tools/zelvan-cli/UpdateMessages.h"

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
    Phase phase() const { return m_Phase; }
    int blocks() const { return m_Plan.blocks(); }
    bool verifies() const { return m_Plan.verify; }
    int blocksWritten() const { return m_Messages.blocksWritten(); }
    qint64 elapsedMs() const;

    // Once finished.
    int exitCode() const { return m_ExitCode; }
    QString result() const { return m_Result; }                  // a word or two for the summary table
    QString detail() const { return m_Detail; }                  // a sentence for the board's line
    QString hint() const { return m_Messages.protectionHint(); } // a line more when the chip refused
    qint64 bytesWritten() const;

signals:
    void finished();

private:
    void drainMessages();
    void onFirmwareWriteFinish(qint8 Result);
    void conclude(int exitCode, const QString &result, const QString &detail);

    BridgeLibrary &m_Library;
    QString m_SerialNumber;
    Plan m_Plan;
    std::unique_ptr<BoardConnection> m_Connection;
    UpdateMessages m_Messages;
    QElapsedTimer m_Clock;
    qint64 m_ElapsedMs = 0;
    Phase m_Phase = Phase::Opening;
    bool m_StopRequested = false;
    bool m_Succeeded = false;
    int m_ExitCode = 0;
    QString m_Result;
    QString m_Detail;
};
