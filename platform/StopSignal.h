// Turns the system's requests to stop (on Linux SIGINT from Ctrl+C, SIGTERM and SIGHUP when the terminal
// closed; on Windows Ctrl+C, Ctrl+Break and the console window closed) into a Qt signal of the main thread,
// so that a program ends in order: the loader saves its settings and clears its mark in the shared-memory
// block, a zelvan-cli write stops at a block boundary, a console closes its board.
#pragma once

#include <QObject>
#include <memory>

// One per process. While it exists, these requests no longer end the process; a SIGHUP that the process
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
    // How the system's request reaches the main thread: one per platform.
    struct Hook;

    void onWakeUp();

    std::unique_ptr<Hook> m_Hook;
    bool m_Received = false;
};
