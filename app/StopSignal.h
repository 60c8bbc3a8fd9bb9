// Turns SIGINT (Ctrl+C) and SIGTERM into a Qt signal of the main thread, so that a program ends in order:
// the loader saves its settings and clears its mark in the shared-memory block, a zelvan-cli write stops
// at a block boundary, a console closes its board.
#pragma once

#include <QObject>

class QSocketNotifier;

// One per process. While it exists, the two signals no longer end the process.
class StopSignal : public QObject
{
    Q_OBJECT

public:
    explicit StopSignal(QObject *parent = nullptr);
    ~StopSignal() override;

    bool received() const { return m_Received; }

signals:
    void stopRequested();

private:
    void onWakeUp();

    QSocketNotifier *m_Notifier = nullptr;
    bool m_Received = false;
};
