// One destination of the console command's output: colour markers kept (a terminal) or stripped (a pipe,
// a log file), and optionally the arrival time at the start of every line.
#pragma once

#include <QByteArray>

class QIODevice;

class ConsoleStream
{
public:
    enum class Markers
    {
        Keep,
        Strip,
    };

    // The device must outlive the stream.
    ConsoleStream(QIODevice &device, Markers markers, bool timestamps);

    // Bytes as the board sent them (any split into chunks); written and flushed at once. False when the
    // device did not take them all (a full disk).
    bool write(const QByteArray &bytes);

private:
    QByteArray stripMarkers(const QByteArray &bytes);
    QByteArray stampLines(const QByteArray &bytes);

    QIODevice &m_Device;
    Markers m_Markers;
    bool m_Timestamps;
    bool m_AtLineStart = true;
    QByteArray m_HeldBack; // the start of a marker that the next chunk completes
};
