// One line of the standard input, read without holding up the event loop, so that a stop request is still
// heard while the user thinks.
#pragma once

#include <QByteArray>
#include <QObject>
#include <memory>

class LineInput : public QObject
{
    Q_OBJECT

public:
    // Reading starts at once. Bytes beyond maxLength are read but not kept.
    explicit LineInput(int maxLength, QObject *parent = nullptr);
    ~LineInput() override;

signals:
    // The line without its end, at its end or at the end of the input.
    void finished(const QByteArray &line);

private:
    // How the bytes are read: one per platform.
    struct Reader;
    std::unique_ptr<Reader> m_Reader;
};
