// The bridge library: the eleven operations the loader needs from a USB-to-UART bridge's driver.
#pragma once

#include "platform/ShortSleep.h"
#include "usb/bridge/BridgeDefs.h"

#include <QElapsedTimer>
#include <QString>
#include <QThread>

// Hardware contract, for every back end:
// - Devices are numbered 0 ... count-1 among the bridges plugged in now; numbers shift when a device with
//   a lower number goes away, so a number is only valid until the next getNumDevices.
// - getProductString writes a NUL-terminated ASCII (UTF-8) text of at most ProductStringSize-1 bytes into
//   a buffer of ProductStringSize bytes. Options: ProductSerialNumber, ProductDescription,
//   ProductLinkName, ProductVid, ProductPid; anything else is InvalidParameter. A number that names no
//   device is DeviceNotFound.
// - open hands out a handle for all later calls (never NoHandle); a device is opened by one handle at a
//   time: opening it again gives DeviceNotFound. close releases the handle; it succeeds also when the
//   device has been unplugged meanwhile. A handle that was never opened or is closed gives InvalidHandle.
// - Every other call on the handle of an unplugged device fails with DeviceIoFailed (bus error). The
//   handle stays dead after a replug; the device must be opened again.
// - read never waits: it hands out at most bytesToRead bytes of those queued (possibly 0) and reports
//   the count in bytesReturned. write queues the bytes for the UART and reports bytesWritten. Overlapped
//   I/O is not supported: overlapped must be null, otherwise FunctionNotSupported. A length of 0 or above
//   MaxReadLength / MaxWriteLength is InvalidRequestLength.
// - checkRxQueue reports the bytes waiting to be read; the queue status is informational only.
// - setBaudRate (InvalidBaudRate outside 300 ... 921600), setLineControl (InvalidParameter for a word
//   that names no frame format) and writeLatch (only the bits set in mask change; InvalidParameter for
//   bits above the four latch pins) act at once on the UART and the latch pins.
// - Null out-pointers or buffers are InvalidParameter.
//
// The board's lines (RESET and BOOT0, latch bits LatchReset and LatchBoot0):
// - open does not leave the board elsewhere than it found it running: a board that runs its firmware runs
//   it after the open, with RESET released and BOOT0 at the firmware's level (low). A back end that finds
//   the latch untouched by its open (usb, the simulated bridges) does not write it; one whose opening
//   moves the lines (the kernel raises RTS and DTR on every open of a tty) sets them to RESET released
//   and BOOT0 low, holding RESET while BOOT0 moves, so the board may restart but only into its firmware.
// - writeLatch with both bits in the mask never releases RESET before BOOT0 is at the level asked for.
// - close leaves both lines where the last writeLatch (or the open) put them and sends no byte to the
//   board: nothing the system does at the close (a hang-up lowering DTR/RTS, an echo of what the board
//   still sends, an XOFF) reaches it. A board left in its firmware keeps running it, and its next reset
//   (button, watchdog) starts the firmware again.
//
// Time and threads, per call:
// - getNumDevices and getProductString read the system's list of devices (milliseconds, no I/O with a
//   device); any thread.
// - open and close take a few control requests or ioctls, each bounded (the usb back end's control time-out
//   is 5 s on a device that stops answering); close gives output still queued at most a second to leave,
//   drops the rest, and never waits for flow control. The GUI thread or a tool's main thread, also the
//   worker's thread when its enumeration closes a board that left the list.
// - read and checkRxQueue never wait: they answer from the receive buffer. The worker's thread.
// - write waits for room no longer than the bytes' wire time twice over plus 200 ms, then gives
//   WriteTimedOut. flushBuffers, setBaudRate and setLineControl make one request each and do not wait
//   for the wire. The worker's thread (the firmware update).
// - writeLatch makes one control request (usb) or up to three ioctls (RTS/DTR). The GUI thread (Reset)
//   or the worker's thread (the update's restarts).
//
// Receiving: while a handle is open the back end takes what the device receives by itself, whether or
// not anyone reads, into a receive buffer of at least 64 KiB; a reader that pauses two seconds at a
// full 115200-baud stream loses nothing. What does not fit is dropped and counted, and so are the losses
// the system counts (a serial driver's overruns); each is told in one error line with the count when
// read or checkRxQueue next runs ("... the host buffer of 65536 bytes was full; N received bytes were
// dropped"). What the device received before the open is what its own buffer kept.
//
// Rates and frames: every whole baud rate from 300 to 921600 is taken (the UART runs at the nearest rate
// its bridge makes); line control takes 5 to 8 data bits, parity none, odd, even, mark or space, and 1,
// 1.5 or 2 stop bits (a port whose system has no 1.5 stop bits sends 2, which a receiver of 1.5 takes).
//
// Threads: the layer the program uses (the process's bridge, or a back end wrapped in SerialisedBridge)
// serialises all calls on one handle, so a close or a latch write never overlaps a read on the same
// handle. A back end must additionally be safe to call for different handles and for enumeration from
// several threads at once.
class BridgeLibrary
{
public:
    virtual ~BridgeLibrary() = default;

    virtual Bridge::Status getNumDevices(quint32 *numDevices) = 0;
    virtual Bridge::Status getProductString(quint32 deviceNum, char *productString, quint32 options) = 0;
    virtual Bridge::Status open(quint32 deviceNum, Bridge::Handle *handle) = 0;
    virtual Bridge::Status close(Bridge::Handle handle) = 0;
    virtual Bridge::Status read(Bridge::Handle handle, void *buffer, quint32 bytesToRead,
                                quint32 *bytesReturned, void *overlapped) = 0;
    virtual Bridge::Status write(Bridge::Handle handle, const void *buffer, quint32 bytesToWrite,
                                 quint32 *bytesWritten, void *overlapped) = 0;
    virtual Bridge::Status checkRxQueue(Bridge::Handle handle, quint32 *numBytesInQueue,
                                        quint32 *queueStatus) = 0;
    virtual Bridge::Status flushBuffers(Bridge::Handle handle, quint8 flushTransmit, quint8 flushReceive) = 0;
    virtual Bridge::Status setBaudRate(Bridge::Handle handle, quint32 baudRate) = 0;
    virtual Bridge::Status setLineControl(Bridge::Handle handle, quint16 lineControl) = 0;
    virtual Bridge::Status writeLatch(Bridge::Handle handle, quint8 mask, quint8 latch) = 0;

    // Beyond the eleven: why the calling thread's last failed open failed, where the back end can tell.
    virtual Bridge::OpenFailure lastOpenFailure() const { return Bridge::OpenFailure::Unknown; }
    // Beyond the eleven: after the calling thread's last open failed as Busy, which program holds the
    // device, in the words of the port-holder check ("open in process 4321 (screen)"), where the back end
    // could find it; empty otherwise. The user is told whom to ask to let go.
    virtual QString lastOpenHolder() const { return QString(); }
    // Beyond the eleven: why the calling thread's last failed writeLatch failed, in words for the user
    // ("a CP2102 cannot drive BOOT0/RESET ..."), where the back end can tell; empty otherwise. Like
    // lastOpenFailure, per calling thread: the worker asks right after the failed write.
    virtual QString lastLatchFailure() const { return QString(); }

    // Beyond the eleven: blocks the calling thread until the handle's receive queue holds a byte or
    // timeoutUs have passed, and takes nothing. Success either way (the caller checks the queue after
    // it); for a handle that is not open or a device gone, what checkRxQueue would report. For a reply due
    // within a fraction of the worker's pass, so that the worker sleeps instead of turning over the
    // queue check. A back end that learns of arrivals (a transfer's completion, poll(2), a simulated
    // wire's timetable) overrides it and sleepsUntilArrival(); the default polls checkRxQueue every
    // RxPollIntervalUs.
    virtual Bridge::Status waitRxQueue(Bridge::Handle handle, quint32 timeoutUs)
    {
        return pollRxQueue(*this, handle, timeoutUs);
    }
    // True where waitRxQueue sleeps on the back end's own arrivals. Such a wait may run while another
    // thread calls on the same handle (a latch write from the GUI thread), never across its close: the
    // serialising layer lets a close wait until the wait has returned, and keeps the polling default's
    // queue checks apart from the other calls as any call.
    virtual bool sleepsUntilArrival() const { return false; }

    static constexpr quint32 RxPollIntervalUs = 50;

    // The polling fall-back: a queue check of the library every RxPollIntervalUs until a byte waits.
    static Bridge::Status pollRxQueue(BridgeLibrary &library, Bridge::Handle handle, quint32 timeoutUs)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            quint32 queued = 0;
            quint32 queueStatus = 0;
            const Bridge::Status status = library.checkRxQueue(handle, &queued, &queueStatus);
            if (status != Bridge::Success || queued > 0 || waited.nsecsElapsed() >= qint64(timeoutUs) * 1000)
                return status;
            sleepMicroseconds(RxPollIntervalUs);
        }
    }
};
