// The event loop watches the standard input's descriptor and takes one byte at a time, so that nothing
// after the line is taken from whoever reads next.
#include "platform/LineInput.h"

#include <QSocketNotifier>
#include <unistd.h>

struct LineInput::Reader
{
    QSocketNotifier notifier{STDIN_FILENO, QSocketNotifier::Read};
    QByteArray line;
};

LineInput::LineInput(int maxLength, QObject *parent) : QObject(parent), m_Reader(std::make_unique<Reader>())
{
    connect(&m_Reader->notifier, &QSocketNotifier::activated, this, [this, maxLength] {
        char byte = 0;
        const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
        if (count <= 0 || byte == '\n') {
            m_Reader->notifier.setEnabled(false);
            emit finished(m_Reader->line);
        } else if (m_Reader->line.size() < maxLength) {
            m_Reader->line.append(byte);
        }
    });
}

LineInput::~LineInput() = default;
