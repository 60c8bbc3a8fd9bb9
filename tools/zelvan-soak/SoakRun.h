// A long run of the device worker against the virtual bridge: boards plugged and unplugged at random
// (some out and back in between two refreshes), connections opened and closed, resets, mode changes and
// firmware updates from real HEX files, while one board streams.
#pragma once

#include "sim/VirtualBridge.h"
#include "tools/zelvan-soak/SoakFirmware.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>
#include <memory>

class KZ_SI_USBXpressDev;

struct SoakOptions
{
    int durationSeconds = 120;
    quint32 seed = 1;
    int boards = 4;
};

struct SoakReport
{
    qint64 actions = 0;
    qint64 plugChanges = 0;
    qint64 connections = 0;
    qint64 bytesReceived = 0;
    qint64 updateStarts = 0;
    qint64 updateFinishes = 0;
    qint64 updatesWritten = 0;
    QStringList problems;

    bool ok() const { return problems.isEmpty(); }
};

// Runs in the calling thread's event loop, as the main window would drive the worker. Problems found:
// - the loop stops refreshing the device list (a hang);
// - an open that reaches another board than the row chosen, a board open that is not the chosen one,
//   a firmware image in a board that was not open when its update started (a wrong-board write);
// - a connection kept open on a handle whose board has left the bus (a dead handle);
// - a finish that belongs to no start, a start without exactly one finish, a start refused with
//   anything but -1, a result 1 for an image the board does not hold (a misrouted result);
// - a ring reader handed fewer bytes than the length promised, nothing received at all;
// - at the end, with the boards left as they are and the worker settled: a list that is not the
//   plugged boards, a connection that is not on its chosen board.
class SoakRun : public QObject
{
    Q_OBJECT

public:
    explicit SoakRun(const SoakOptions &options);
    ~SoakRun() override;

    SoakReport run();

private slots:
    void drain(quint8 dataType);
    void act();
    void checkProgress();

private:
    struct Update
    {
        qint64 number = 0;
        QString target; // serial number of the board open at the start; empty: none
        QByteArray image;
    };

    void changePlugs();
    void connectRow();
    void startUpdate();
    // Connected directly: a refusal comes in this thread during the start, every other finish in the
    // worker's thread, where the flash cannot yet be touched by the next update.
    void finished(qint8 result);
    void checkConnection(bool final);
    void checkFlashes();
    QStringList openBoards() const;
    void problem(const QString &text);
    void finish();

    SoakOptions m_Options;
    QRandomGenerator m_Random;
    VirtualBridge m_Bridge;
    SerialisedBridge m_Library;
    SoakFirmware m_Firmware;
    std::unique_ptr<KZ_SI_USBXpressDev> m_Worker;
    quint64 m_LastCountCalls = 0;
    int m_ChecksWithoutRefresh = 0;
    bool m_Running = false;

    // The board chosen by the last successful open, and a number per connection.
    QString m_ChosenSerial;
    qint64 m_Connection = 0;
    qint64 m_DeadConnection = 0;
    // Each board's flash at the start, and the images its updates may have left in it.
    QHash<QString, QByteArray> m_InitialFlash;
    QHash<QString, QSet<QByteArray>> m_AllowedImages;

    // Shared with the worker's thread.
    mutable QMutex m_Lock;
    SoakReport m_Report;
    QList<Update> m_Outstanding;
    bool m_InStart = false;
    int m_FinishesInStart = 0;
};
