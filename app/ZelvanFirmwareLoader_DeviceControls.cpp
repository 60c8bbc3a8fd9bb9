// Device list, connect/disconnect, reset and debug mode controls of the main window.
#include "app/ZelvanFirmwareLoader.h"

#include "app/log/Log.h"
#include "ipc/KZ_SharedMemSocked.h"
#include "settings/KZ_XML_Settings.h"
#include "ui_ZelvanFirmwareLoader.h"
#include "usb/BootLinesAdvice.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QIcon>
#include <QListWidgetItem>

namespace {
// Resource path of the icon that every row of the device list shows.
constexpr char DeviceIcon[] = ":/img/Werkstueck_32.png";
// Each row keeps the serial number of its board: the worker's list may have changed since the rows were
// filled, so a row's position names no board.
constexpr int SerialNumberRole = Qt::UserRole;
// Stored in the settings as the debug communication mode; they match setTLVMode(false) and
// setTLVMode(true).
constexpr quint32 SerialMode = 0;
constexpr quint32 TlvMode = 1;
} // namespace

// Rebuilds the rows from the worker's current list. Connect stays disabled until a row becomes
// current, which enables it again.
void ZelvanFirmwareLoader::on_m_pBSearch_clicked()
{
    const QList<DeviceInfo> devices = m_pUsbDev->getDeviceInfoList();
    ui->m_ListDev->clear();
    ui->m_pBConnect->setEnabled(false);
    const QIcon icon(QString::fromLatin1(DeviceIcon));
    for (const DeviceInfo &device : devices) {
        auto *item = new QListWidgetItem(icon, device.displayName());
        item->setData(SerialNumberRole, device.SerialNumber);
        ui->m_ListDev->addItem(item);
    }
}

// The saved name is read before the rebuild. With duplicate names, the last matching row wins.
// Without a match, nothing changes.
void ZelvanFirmwareLoader::SLOT_newDeviceListAvailable()
{
    const QString savedName = m_pSettings->getUsbDevName();
    on_m_pBSearch_clicked();

    int savedRow = -1;
    for (int row = 0; row < ui->m_ListDev->count(); ++row) {
        if (ui->m_ListDev->item(row)->text() == savedName)
            savedRow = row;
    }
    if (savedRow < 0)
        return;

    LogStatus("ZelvanFirmwareLoader::SLOT_newDeviceListAvailable", "Open Device %d", savedRow);
    ui->m_ListDev->setCurrentRow(savedRow);
    // m_ConnectingByItself is set only around this call, so a repeated Busy failure on this board
    // is logged rather than printed again.
    if (!m_pUsbDev->isOpen()) {
        m_ConnectingByItself = true;
        on_m_pBConnect_clicked();
        m_ConnectingByItself = false;
        m_pSharedMem->setStatusZelvanConnection(true);
    }
}

// A cleared list reports row -1, which leaves Connect as it was.
void ZelvanFirmwareLoader::on_m_ListDev_currentRowChanged(int currentRow)
{
    if (currentRow != -1)
        ui->m_pBConnect->setEnabled(true);
}

void ZelvanFirmwareLoader::on_m_pBConnect_clicked()
{
    constexpr char tag[] = "ZelvanFirmwareLoader::on_m_pBConnect_clicked";
    // An open board turns the button into Disconnect.
    if (m_pUsbDev->isOpen()) {
        // The board may have gone while the question was up; then there is nothing left to close.
        if (!mayCutRunningWrite(WriteGuard::Action::Disconnect) || !m_pUsbDev->isOpen())
            return;
        // closeDev() reports success as 1; on any other result the window stays shown as
        // connected.
        if (m_pUsbDev->closeDev() != 1) {
            LogError(tag, "Can't close SiUsbDev");
            return;
        }
        LogStatus(tag, "Close SiUsbDev");
        // Read before showDisconnected() rebuilds the list, which would drop the selection.
        const QString deviceName = selectedDeviceName();
        // Clears the name that SLOT_newDeviceListAvailable matches rows against, so that it does
        // not reopen this board by itself.
        m_pSettings->setUsbDevName(QString());
        m_pSharedMem->setNameOfConnectedDevice(QString());
        showDisconnected(deviceName);
        return;
    }

    // Connecting needs a chosen board; without one there is nothing to open.
    const int row = ui->m_ListDev->currentRow();
    if (row < 0 || row >= ui->m_ListDev->count())
        return;
    const QListWidgetItem *item = ui->m_ListDev->item(row);
    const QString deviceName = item->text();
    // Opens by the serial kept in the row, because a row's position no longer matches the worker's
    // list once that list changes.
    if (m_pUsbDev->openDeviceBySerial(item->data(SerialNumberRole).toString()) != 1) {
        const bool held = m_pUsbDev->lastOpenFailure() == Bridge::OpenFailure::Busy;
        // Example: a held board is reported once and remembered. The next automatic attempt fails
        // Busy again and is only logged, while a click on Connect reports it again.
        if (held && m_ConnectingByItself && m_HeldBoardReported == deviceName) {
            LogStatus(tag, "%s is still held by another program", qUtf8Printable(deviceName));
            return;
        }
        appendMessage(QString::asprintf("<br><font color=\"Red\"><b>Unabel to open %s</b></font>",
                                        deviceName.toStdString().c_str()));
        if (held)
            appendMessage(QString::asprintf("<br><font color=\"Red\">%s: another program holds its port; "
                                            "press Connect once that program has let go of it</font>",
                                            deviceName.toStdString().c_str()));
        // Any other failure forgets the held board, so a later Busy is reported in full.
        m_HeldBoardReported = held ? deviceName : QString();
        LogError(tag, "Can't open SiUsbDev");
        return;
    }
    m_HeldBoardReported.clear();
    LogStatus(tag, "Open SiUsbDev");
    // Saved so that a later list change can reconnect to this board by itself.
    m_pSettings->setUsbDevName(deviceName);
    appendMessage(QString::asprintf("<br><b>Connect %s</b>", deviceName.toStdString().c_str()));
    ui->m_pBConnect->setText(tr("Disconnect"));
    ui->m_pBSearch->setEnabled(false);
    ui->m_ListDev->setEnabled(false);
    ui->m_pBResetZV->setEnabled(true);
    ui->m_pBTessun->setEnabled(true);
    ui->m_lConnectSymbol->show();
    ui->m_lConnectText->show();
    // Writing needs both an open board and a hex file; showHexFile() checks the other order.
    if (!m_HexFilePath.isEmpty())
        ui->m_pBWriteFirmware->setEnabled(true);
    m_pSharedMem->setStatusZelvanConnection(true);
    m_pSharedMem->setNameOfConnectedDevice(deviceName);
}

void ZelvanFirmwareLoader::SLOT_connectionClosed()
{
    LogStatus("ZelvanFirmwareLoader::SLOT_connectionClosed", "Close SiUsbDev");
    // The name comes from the list's current row, since the worker closed the board on its own.
    showDisconnected(selectedDeviceName());
}

void ZelvanFirmwareLoader::on_m_pBResetZV_clicked()
{
    // A reset needs a chosen row, just as connecting does.
    const int row = ui->m_ListDev->currentRow();
    if (row < 0 || row >= ui->m_ListDev->count())
        return;
    // Without a write nothing changes; with one, the board may have gone while the question was up.
    if (m_pUsbDev->isFirmwareUpdateRunning() &&
        (!WriteGuard::confirm(this, WriteGuard::Action::Reset) || !m_pUsbDev->isOpen()))
        return;
    // The message goes through the buffer and appears on the console's next tick.
    appendMessage(QString::asprintf("<br><b>Reset %s</b>", selectedDeviceName().toStdString().c_str()));
    // The line above is said before the reset is tried; a bridge that cannot drive the lines is told after.
    if (!m_pUsbDev->ResetZelvan())
        appendMessage(QStringLiteral("<br><font color=\"Red\">Reset Fail -> %1</font>")
                          .arg(bootLinesRefusal(m_pUsbDev->bootLinesFailure()).toHtmlEscaped()));
}

void ZelvanFirmwareLoader::on_m_rB_SerialMode_clicked()
{
    // The mode is saved for later runs and takes effect on the worker at once.
    m_pSettings->setDebugComMode(SerialMode);
    m_pUsbDev->setTLVMode(false);
}

void ZelvanFirmwareLoader::on_m_rB_TLVMode_clicked()
{
    m_pSettings->setDebugComMode(TlvMode);
    m_pUsbDev->setTLVMode(true);
}

QString ZelvanFirmwareLoader::selectedDeviceName() const
{
    // No current row gives an empty name.
    const QListWidgetItem *item = ui->m_ListDev->currentItem();
    return item ? item->text() : QString();
}

void ZelvanFirmwareLoader::showDisconnected(const QString &DeviceName)
{
    appendMessage(QString::asprintf("<br><b>Disconnect %s</b>", DeviceName.toStdString().c_str()));
    ui->m_pBConnect->setText(tr("Connect"));
    ui->m_pBSearch->setEnabled(true);
    ui->m_ListDev->setEnabled(true);
    ui->m_pBResetZV->setEnabled(false);
    ui->m_pBTessun->setEnabled(false);
    ui->m_lConnectSymbol->hide();
    ui->m_lConnectText->hide();
    // The rebuild comes before selectDevice(), which then picks the same board again so Connect
    // can reopen it.
    on_m_pBSearch_clicked();
    selectDevice(DeviceName);
    m_pSharedMem->setStatusZelvanConnection(false);
}

void ZelvanFirmwareLoader::selectDevice(const QString &DeviceName)
{
    // An exact text match is needed; with duplicates, the first is chosen. With no match, nothing
    // is selected and Connect stays disabled.
    const QList<QListWidgetItem *> matches = ui->m_ListDev->findItems(DeviceName, Qt::MatchExactly);
    if (!matches.isEmpty())
        ui->m_ListDev->setCurrentItem(matches.first());
}
