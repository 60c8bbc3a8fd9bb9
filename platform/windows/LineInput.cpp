// Windows has no notifier for a console or a pipe: a thread of its own waits in ReadFile, one byte at a
// time. A user who never answers leaves that thread waiting; it is let go, and only reports to a reader
// that still exists.
#include "platform/LineInput.h"

#include <QMetaObject>
#include <mutex>
#include <thread>
#include <windows.h>

namespace {

struct Report
{
    std::mutex mutex;
    LineInput *owner;
};

} // namespace

struct LineInput::Reader
{
    std::shared_ptr<Report> report;
};

LineInput::LineInput(int maxLength, QObject *parent) : QObject(parent), m_Reader(std::make_unique<Reader>())
{
    auto report = std::make_shared<Report>();
    report->owner = this;
    m_Reader->report = report;
    std::thread([report, maxLength] {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        QByteArray line;
        for (;;) {
            char byte = 0;
            DWORD count = 0;
            if (!ReadFile(input, &byte, 1, &count, nullptr) || count == 0)
                break;
            if (byte == '\n')
                break;
            if (byte != '\r' && line.size() < maxLength)
                line.append(byte);
        }
        std::lock_guard<std::mutex> lock(report->mutex);
        if (LineInput *owner = report->owner) {
            QMetaObject::invokeMethod(
                owner, [owner, line] { emit owner->finished(line); }, Qt::QueuedConnection);
        }
    }).detach();
}

LineInput::~LineInput()
{
    std::lock_guard<std::mutex> lock(m_Reader->report->mutex);
    m_Reader->report->owner = nullptr;
}
