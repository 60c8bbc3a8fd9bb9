// The receive buffer a hardware back end fills from the device by itself and the reader empties: bytes
// that do not fit are dropped, and the caller counts them. Not locked: its owner guards it.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <cstring>

class HostReceiveBuffer
{
public:
    // At least 64 KiB, so that a reader pausing two seconds at a full 115200-baud stream loses nothing.
    static constexpr int Capacity = 65536;

    HostReceiveBuffer() { m_Bytes.reserve(Capacity); }

    // Keeps what fits and returns how many bytes that was.
    int append(const char *bytes, int count)
    {
        // Room is made by moving the unread rest to the front only when the end is reached.
        if (m_Bytes.size() + count > Capacity && m_Head > 0) {
            m_Bytes.remove(0, m_Head);
            m_Head = 0;
        }
        const int kept = qBound(0, Capacity - m_Bytes.size(), count);
        m_Bytes.append(bytes, kept);
        return kept;
    }

    quint32 size() const { return quint32(m_Bytes.size() - m_Head); }
    bool isEmpty() const { return m_Bytes.size() == m_Head; }

    quint32 take(quint8 *buffer, quint32 wanted)
    {
        const quint32 count = qMin(wanted, size());
        std::memcpy(buffer, m_Bytes.constData() + m_Head, count);
        m_Head += int(count);
        if (isEmpty())
            clear();
        return count;
    }

    void clear()
    {
        m_Bytes.clear();
        m_Head = 0;
    }

private:
    QByteArray m_Bytes;
    int m_Head = 0;
};
