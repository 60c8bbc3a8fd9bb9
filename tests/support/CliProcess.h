// zelvan-cli as a process of its own in the CLI tests: its result, and a start on a terminal of its own.
// The including test defines ZELVAN_CLI_EXE, the path of the zelvan-cli it runs.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

constexpr int CliRunLimitMs = 180000;

struct CliResult
{
    int exitCode = -1; // -1: crashed or did not end
    QString out;
    QString err;
};

// Waits for the process to end (killing it after limitMs) and takes what it wrote.
inline CliResult finishCli(QProcess &process, int limitMs = CliRunLimitMs)
{
    const bool ended = process.waitForFinished(limitMs);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    return CliResult{ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                     QString::fromUtf8(process.readAllStandardOutput()),
                     QString::fromUtf8(process.readAllStandardError())};
}

// Runs zelvan-cli with `arguments` on a terminal of its own. script hands the command to the user's shell;
// exec puts the CLI itself in the terminal's foreground, so Ctrl+C reaches the CLI alone and not a shell
// (dash) that would die of it while the CLI ends normally.
// columns > 0 sets the terminal's width first.
inline void startOnTerminal(QProcess &process, const QString &arguments, int columns = 0)
{
    const QString width = columns > 0 ? QStringLiteral("stty cols %1 rows 24; ").arg(columns) : QString();
    process.start(QStringLiteral("script"),
                  {QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"),
                   width + QStringLiteral("exec '%1' %2").arg(QStringLiteral(ZELVAN_CLI_EXE), arguments),
                   QStringLiteral("/dev/null")});
}
