// The device worker: the bridge connection to one board, the polling thread, the byte rings, the boot
// and reset lines and the worker's console messages.
#pragma once

#include "firmware/BootloaderLink.h"
#include "firmware/BootloaderStateMachine.h"
#include "platform/TimerResolution.h"
#include "usb/ByteRing.h"
#include "usb/DeviceInfo.h"
#include "usb/bridge/BridgeLibrary.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <memory>

class KZ_Debug_TLV_Server;

// Threads. The object lives in the GUI thread; run() is the polling loop in the worker's own thread.
// - GUI thread: openDevice(BySerial), closeDev(false), isOpen, getDeviceList(InfoList), ResetZelvan,
//   setTLVMode, the ring readers (RxLength/ReadRxByte, MsgLength/ReadMsgByte, DecodedLength/
//   ReadDecodedByte), SLOT_StartFirmwareUpdate, startFirmwareUpdate and abortFirmwareUpdate.
// - Worker thread: the loop with the enumeration (which closes a board gone from the list), the receive
//   step, the TLV decoder and the firmware update, which uses sendData, flushBuffers, SetBootModeZelvan
//   and the console posts. Without an update, a tool's bootloader conversation calls sendData from its
//   own thread; a write that finds the board gone closes it there.
//
// Shared state and its protection:
// - Flags read across threads are atomics (m_ThreadRun, m_DeviceOpen, m_TLVMode, and the update's
//   m_BootloaderActive).
// - Open and close take m_ConnectionLock, and so does the receive step around its queue check and
//   read, so a close never falls between them; a bus error there, or in the queue check after a failed
//   write, closes the board as lost under the same lock. The bridge layer serialises the library calls per
//   handle.
// - The device list is replaced whole by the refresh under m_DeviceListLock; readers copy it under the
//   same lock and so always see one consistent list.
// - Each ring has one writing thread. Posts to the message ring come from both threads and are
//   serialised by m_MsgPostLock.
// - The receive ring has one reader at a time: the GUI in serial mode, the worker thread while the
//   TLV mode is on or a firmware update runs. The GUI's RxLength/ReadRxByte answer 0/-1 while the
//   worker owns the ring, so a DataType 0 signal still queued at the hand-over takes nothing, and
//   m_RxReaderLock keeps the two readers from ever taking at the same moment.
class KZ_SI_USBXpressDev : public QThread, private BootloaderLink
{
    Q_OBJECT

public:
    // The library (the back end its program chose) must outlive the worker. The thread starts at once.
    explicit KZ_SI_USBXpressDev(BridgeLibrary &Library);
    ~KZ_SI_USBXpressDev() override;

    // Enumeration: one display string per board, "Description [0xSerialNumber]", in list order.
    QStringList getDeviceList();
    // The same list as records, for callers that choose a board by its serial number.
    QList<DeviceInfo> getDeviceInfoList();
    // Any thread: how the last refresh's device count went. A status other than Success and
    // DeviceNotFound (no device) means the bus could not be read, and the empty list says nothing.
    Bridge::Status listStatus() const { return m_ListStatus.load(); }

    // Connection and transport. Results: 1 success, -1 failure (0xFFFF for a failed sendData).
    qint16 openDevice(quint16 ListPosition);
    // Opens the one board on the bus that carries this serial number. The list position of a caller
    // may be out of date by the time the call runs; the serial number never is.
    qint16 openDeviceBySerial(const QString &SerialNumber);
    // Why the last open that failed did so (GUI thread, after the failed open).
    Bridge::OpenFailure lastOpenFailure() const { return m_LastOpenFailure; }
    // Which program holds the board, where the last open failed as Busy and the back end could tell.
    QString lastOpenHolder() const { return m_LastOpenHolder; }
    qint16 closeDev(bool EmitClosedSignal = false);
    bool isOpen() override;
    quint16 sendData(const char *Data, quint16 Length) override;
    int flushBuffers() override;

    // Boot and reset lines: true asserts the line (latch bit 0). A restart into a boot mode stops at the
    // first latch write that fails and tells why (empty when it went through); a reset goes on but where
    // the bridge cannot drive the lines at all, and tells whether every write went through.
    int setReset(bool Asserted);
    int setBoot0(bool Asserted);
    QString SetBootModeZelvan(bool Bootloader) override;
    bool ResetZelvan();
    // Any thread: why the last latch write that failed did so, in the back end's words where it can tell
    // ("no boot lines: the port has neither ..."); empty while none failed.
    QString bootLinesFailure() const override;
    // The line setting alone (8E1 for the bootloader, 8N1 for the firmware), for a board whose BOOT0 is
    // set by hand: 1, or -1 when the bridge refused it.
    int setBootloaderFraming(bool Bootloader) override;

    // Debug mode and the rings the main window reads.
    void setTLVMode(bool TLVMode);
    quint16 RxLength() override;
    quint16 MsgLength();
    quint16 DecodedLength();
    qint8 ReadRxByte(quint8 *Byte) override;
    bool awaitRxBytes(int Microseconds) override;
    qint8 ReadMsgByte(quint8 *Byte);
    qint8 ReadDecodedByte(quint8 *Byte);

    // Any thread: bytes read from the board since the worker started, whatever the mode.
    quint64 bytesReceived() const { return m_BytesReceived.load(std::memory_order_relaxed); }

    // Console messages into the message ring, from either thread.
    void PostConsoleMessage(QString Text) override;
    void PostConsoleText(QString Text, bool LineBreakFirst) override;

signals:
    void SIGNAL_newDataAvailable(quint8 DataType);
    void SIGNAL_connectionClosed();
    void SIGNAL_newDeviceListAvailable();
    void SIGNAL_FirmwareWriteFinish(qint8 Result);
    // The same end as values, emitted just before SIGNAL_FirmwareWriteFinish.
    void updateFinished(const UpdateOutcome &outcome);

public slots:
    void SLOT_StartFirmwareUpdate(QString Path2HexFile);

public:
    // For callers without a window: an update that reads the flash back before the restart, and a stop at
    // the update's next block boundary. The start from the GUI thread, as the slot; the stop from any.
    void startFirmwareUpdate(const QString &Path2HexFile, bool VerifyAfterWrite,
                             BootEntry Entry = BootEntry::Lines);
    void abortFirmwareUpdate();
    // Any thread: how far the running update is.
    BootloaderStateMachine::Progress updateProgress() const { return m_FirmwareUpdate.progress(); }
    // Any thread: whether an update runs, whoever started it.
    bool isFirmwareUpdateRunning() const { return m_FirmwareUpdate.isActive(); }

protected:
    void run() override;

private:
    // The loop's 1 ms sleeps last 1 ms, also where the system's timer would round them up to 15.6 ms.
    FineTimerPeriod m_TimerPeriod;
    // Enumeration (worker thread).
    qint16 getNumUSBdevs();
    int getDeviceInfo(quint16 DeviceNumber, DeviceInfo &Info);
    Bridge::Status readProductString(quint16 DeviceNumber, quint32 Option, QString *Text);
    // The device number of the one board on the bus with this serial number; false, with an error line
    // tagged Tag, when no board or more than one carries it or the bus cannot be read.
    bool locateBoard(const char *Tag, const QString &SerialNumber, quint16 *DeviceNumber);
    void fillListOfDevice();

    // Transport (worker thread).
    qint16 BytesAvailable();
    int ReadData(quint16 Count);
    // Queue check and read of one pass; false when nothing waited. A bus error closes the board as lost.
    bool receiveFromBoard();
    void closeLostBoardLocked();
    // After a failed write on the handle: closes the board as lost when it has left the bus, so that
    // whoever sent learns it from isOpen() at once.
    void closeIfLost(Bridge::Handle handle);

    // Steps of one loop pass.
    void receiveStep();
    void decodeTlvStep();
    // Moves what the decoder holds into the decoded ring, as far as it fits; the count moved.
    quint16 moveDecodedText();
    void updateStep();
    void enumerationStep();

    // The firmware update reports its end through the worker's signal.
    void reportFirmwareWriteFinish(qint8 Result) override;
    void reportUpdateOutcome(const UpdateOutcome &Outcome) override;

    // Closing under m_ConnectionLock; *closed tells whether the closed signal is due.
    qint16 closeLocked(bool *closed);
    bool workerOwnsRxRing() const;
    void postBytes(const QString &Text);

    BridgeLibrary &m_Library;
    std::unique_ptr<KZ_Debug_TLV_Server> m_pTLVServer;
    ByteRing m_RxRing;
    ByteRing m_MsgRing;
    ByteRing m_DecodedRing;
    std::atomic<bool> m_DeviceOpen{false};
    std::atomic<Bridge::Handle> m_hDevice{Bridge::NoHandle};
    std::atomic<bool> m_ThreadRun{true};
    QString m_OpenSerialNumber;
    Bridge::OpenFailure m_LastOpenFailure = Bridge::OpenFailure::Unknown;
    QString m_LastOpenHolder;
    // A call on the open handle met the bus error; worker thread, under m_ConnectionLock.
    bool m_BusError = false;
    QList<DeviceInfo> m_DeviceList;
    // The worker's loop keeps both; a lost board closed from a sending thread sets them too.
    std::atomic<quint16> m_EnumCountdown{0};
    std::atomic<bool> m_DeviceListChanged{true};
    // The firmware update, stepped by the loop while it is active.
    BootloaderStateMachine m_FirmwareUpdate{*this};
    std::atomic<bool> m_TLVMode{false};
    std::atomic<quint64> m_BytesReceived{0};
    std::atomic<Bridge::Status> m_ListStatus{Bridge::Success};

    // Writes one boot line; a failure keeps its reason for bootLinesFailure().
    Bridge::Status writeBootLine(quint8 Mask, bool Asserted, const char *Tag);
    mutable QMutex m_BootLinesFailureLock;
    QString m_BootLinesFailure;

    QMutex m_ConnectionLock;
    QMutex m_DeviceListLock;
    QMutex m_RxReaderLock;
    QMutex m_MsgPostLock;
};
