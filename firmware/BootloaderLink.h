// What the bootloader state machine needs from the device link it flashes through.
#pragma once

#include "firmware/UpdateOutcome.h"

#include <QString>
#include <QtGlobal>

// Implemented by the device worker. Every call comes from the worker thread, except isOpen, the console
// posts and the refusal's finish report made while a start is checked in the GUI thread.
class BootloaderLink
{
public:
    virtual ~BootloaderLink() = default;

    virtual bool isOpen() = 0;
    // 1 when the bytes went out, 0xFFFF otherwise.
    virtual quint16 sendData(const char *Data, quint16 Length) = 0;
    virtual int flushBuffers() = 0;
    virtual quint16 RxLength() = 0;
    virtual qint8 ReadRxByte(quint8 *Byte) = 0;
    // Takes in what the board has sent by now, waiting up to Microseconds for a first byte; true when
    // bytes wait to be read. For a reply due within a fraction of a pass; a link that only learns of
    // received bytes between passes answers at once.
    virtual bool awaitRxBytes(int Microseconds)
    {
        Q_UNUSED(Microseconds);
        return RxLength() > 0;
    }
    // Empty when the restart went through; else why it stopped (a latch write failed, say).
    virtual QString SetBootModeZelvan(bool Bootloader) = 0;
    // Why the last latch write that failed did so, in the bridge's words where it can tell; empty if none.
    virtual QString bootLinesFailure() const { return QString(); }
    // The line setting alone (8E1 for the bootloader, 8N1 for the firmware), for a board whose BOOT0 is
    // set by hand: 1, or -1 when the bridge refused it.
    virtual int setBootloaderFraming(bool Bootloader)
    {
        Q_UNUSED(Bootloader);
        return 1;
    }
    virtual void PostConsoleMessage(QString Text) = 0;
    virtual void PostConsoleText(QString Text, bool LineBreakFirst) = 0;
    // Tells the window how the update that was started last (or refused) ended: 1 or -1.
    virtual void reportFirmwareWriteFinish(qint8 Result) = 0;
    // The same end as values, reported just before the finish.
    virtual void reportUpdateOutcome(const UpdateOutcome &) {}
};
