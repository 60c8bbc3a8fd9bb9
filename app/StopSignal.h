// Turns SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal closed) into a Qt signal of the main thread, so
// that a program ends in order: the loader saves its settings and clears its mark in the shared-memory block,
// a zelvan-cli write stops at a block boundary, a console closes its board.
#pragma once

#include <QObject>

class QSocketNotifier;

// One per process. While it exists, these signals no longer end the process; a SIGHUP that the process
// was started to ignore (nohup) stays ignored.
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
    bool m_HangUpIgnored = false;
};
