// The main window controller: owns the form, the settings, the device worker and the shared-memory link,
// and wires them together.
#pragma once

#include "app/WriteGuard.h"
#include "app/WriteOrigins.h"
#include "backends/ProcessBridge.h"

#include <QByteArray>
#include <QMainWindow>
#include <QMutex>
#include <QString>
#include <QTimer>
#include <atomic>

namespace Ui {
class ZelvanFirmwareLoader;
}
class KZ_SI_USBXpressDev;
class KZ_XML_Settings;
class KZ_SharedMemSocked;

class ZelvanFirmwareLoader : public QMainWindow
{
    Q_OBJECT

public:
    // The bridge library reaches the device worker; tests hand in a virtual bridge of their own.
    explicit ZelvanFirmwareLoader(QWidget *parent = nullptr, BridgeLibrary &Library = processBridge());
    ~ZelvanFirmwareLoader() override;

protected:
    void closeEvent(QCloseEvent *event) override;

signals:
    void SIGNAL_StartFirmwareUpdate(QString Path2HexFile);

private slots:
    void on_m_pBConnect_clicked();
    void SLOT_ProgrammingRequestPendig();
    void SLOT_newDataAvailable(quint8 DataType);
    void SLOT_newDeviceListAvailable();
    void SLOT_connectionClosed();
    void SLOT_FirmwareWriteFinish(qint8 Result);
    void SLOT_ProgrammingFinished(qint16 eResult);
    void on_m_clear_clicked();
    void on_m_pBclose_clicked();
    void SLOT_window_pos_change(int DeltaX, int DeltaY);
    void on_m_pBSearch_clicked();
    void on_m_ListDev_currentRowChanged(int currentRow);
    void on_m_pBSearch_2_clicked();
    void on_m_pBWriteFirmware_clicked();
    void on_m_pBCloseHexFile_clicked();
    void on_m_pBTessun_clicked();
    void on_m_pBResetZV_clicked();
    void SLOT_PrintConsole();
    void on_m_rB_SerialMode_clicked();
    void on_m_rB_TLVMode_clicked();

private:
    void appendDebugText(const char *Text, int Length);
    void insertDebugText(const char *Text, int Length);
    void appendMessage(const QString &Message);
    QString selectedDeviceName() const;
    void showDisconnected(const QString &DeviceName);
    void selectDevice(const QString &DeviceName);
    void showHexFile(const QString &Path);
    // Every write starts here, so that its finish can be told apart from the finishes of other writes.
    void startFirmwareWrite(const QString &Path2HexFile, quint32 Origin);
    // False when a write runs and the user would rather let it end than have Action cut it short.
    bool mayCutRunningWrite(WriteGuard::Action Action);

    Ui::ZelvanFirmwareLoader *ui;
    KZ_SI_USBXpressDev *m_pUsbDev;
    QString m_HexFilePath;
    KZ_XML_Settings *m_pSettings;
    KZ_SharedMemSocked *m_pSharedMem;
    QByteArray m_DebugOutputBuffer;
    QByteArray m_MessageBuffer;
    // The start of a colour marker that the last drain of board output ended in, held for its rest.
    QByteArray m_CutMarker;
    QMutex m_ConsoleMutex;
    QTimer m_ConsoleTimer;
    // One bit per ConsoleDataType of the board's output that the worker signalled since the last tick.
    std::atomic<quint8> m_BoardOutputWaiting{0};
    WriteOrigins m_WriteOrigins;
    // Numbers the programming requests; the latest is the one that may be raised in the block now, for the
    // file at m_RequestedPath.
    quint32 m_RequestSerial = WriteOrigins::NoRequest;
    QString m_RequestedPath;
    // Set while the window connects by itself to the last board after a change of the list.
    bool m_ConnectingByItself = false;
    // Why the boot lines of the write that is ending could not be driven, and what to do; said after the
    // write's own lines, which its finish ends.
    QString m_BootLinesAdvice;
    // The board that another program held at the window's last attempt; a connect of the window's own to
    // it that fails the same way says nothing more, as the list may change many times meanwhile.
    QString m_HeldBoardReported;
};
