// Stripping works across chunks: a marker cut off at the end of one chunk waits for the next.
#include "tools/zelvan-cli/ConsoleStream.h"

#include "app/ConsoleMarkup.h"

#include <QFileDevice>
#include <QTime>

ConsoleStream::ConsoleStream(QIODevice &device, Markers markers, bool timestamps)
    : m_Device(device), m_Markers(markers), m_Timestamps(timestamps)
{
}

// Markers are stripped before stamping, and for a file each write is flushed so that output
// appears at once; false means a short write or a failed flush.
bool ConsoleStream::write(const QByteArray &bytes)
{
    QByteArray text = m_Markers == Markers::Strip ? stripMarkers(bytes) : bytes;
    if (m_Timestamps)
        text = stampLines(text);
    bool written = m_Device.write(text) == text.size();
    if (auto *file = qobject_cast<QFileDevice *>(&m_Device))
        written = file->flush() && written;
    return written;
}

QByteArray ConsoleStream::stripMarkers(const QByteArray &bytes)
{
    // A marker start held back from the previous call is joined to this chunk before scanning.
    const QByteArray text = m_HeldBack + bytes;
    m_HeldBack.clear();
    QByteArray plain;
    plain.reserve(text.size());
    for (int i = 0; i < text.size();) {
        // A positive length skips a whole marker, a negative one keeps the rest for the next call,
        // zero copies one plain byte.
        const int marker = consoleMarkerLength(text.constData() + i, text.size() - i);
        if (marker > 0) {
            i += marker;
        } else if (marker < 0) {
            m_HeldBack = text.mid(i);
            break;
        } else {
            plain.append(text.at(i));
            ++i;
        }
    }
    return plain;
}

QByteArray ConsoleStream::stampLines(const QByteArray &bytes)
{
    QByteArray stamped;
    const QByteArray stamp = QTime::currentTime().toString(QStringLiteral("[HH:mm:ss.zzz] ")).toLatin1();
    // m_AtLineStart carries over between calls, so a line split across chunks gets one stamp;
    // every line of one chunk shares that chunk's time.
    for (const char byte : bytes) {
        if (m_AtLineStart)
            stamped.append(stamp);
        stamped.append(byte);
        m_AtLineStart = byte == '\n';
    }
    return stamped;
}
