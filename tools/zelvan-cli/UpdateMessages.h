// What a firmware update tells through the worker's console messages, read as a command-line user
// needs it: how many blocks are written, and why an update failed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class UpdateMessages
{
public:
    // Console text of the message ring, in the order it was posted (any split into chunks).
    void append(const QByteArray &consoleText);

    // The progress row has begun ("Write Firmware File:").
    bool writeStarted() const;
    // Acknowledged blocks: the progress row's stars after its first.
    int blocksWritten() const;
    // The red messages, without their colour markers and markup, in order.
    QStringList redMessages() const;
    // The red message that names the failure: the first one before the failure end's own line.
    QString failureReason() const;
    // The line that names the chip's protection as the likely cause of a refused erase or write, without
    // its "Bootloader Hint -> "; empty when the update did not show it.
    QString protectionHint() const;

private:
    QByteArray m_Text;
};
