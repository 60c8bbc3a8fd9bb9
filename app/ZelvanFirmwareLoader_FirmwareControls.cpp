// HEX file and firmware write controls, and programming requests raised through the shared-memory block.
#include "app/ZelvanFirmwareLoader.h"

#include "app/log/Log.h"
#include "ipc/KZ_SharedMemSocked.h"
#include "settings/KZ_XML_Settings.h"
#include "ui_ZelvanFirmwareLoader.h"

#include <QDir>
#include <QFileDialog>
#include <utility>

namespace {
constexpr qint8 WriteSucceeded = 1;
constexpr qint8 WriteFailed = -1;
} // namespace

void ZelvanFirmwareLoader::on_m_pBSearch_2_clicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open Hex File"), QDir::homePath(), tr("Hex Files (*.hex)"));
    if (path.isEmpty())
        return;
    showHexFile(path);
    m_pSettings->setPathHexFile(path);
}

void ZelvanFirmwareLoader::startFirmwareWrite(const QString &Path2HexFile, quint32 Origin)
{
    m_WriteOrigins.beginStart(Origin);
    emit SIGNAL_StartFirmwareUpdate(Path2HexFile);
    m_WriteOrigins.endStart();
}

void ZelvanFirmwareLoader::on_m_pBWriteFirmware_clicked()
{
    startFirmwareWrite(m_HexFilePath, WriteOrigins::NoRequest);
    ui->m_pBWriteFirmware->setEnabled(false);
}

void ZelvanFirmwareLoader::on_m_pBCloseHexFile_clicked()
{
    ui->m_pBWriteFirmware->setEnabled(false);
    ui->m_pBCloseHexFile->setEnabled(false);
    ui->m_lProgTitile->setText(QStringLiteral("Zelvan FileLoader"));
    m_HexFilePath = QString();
    m_pSettings->setPathHexFile(QString());
}

void ZelvanFirmwareLoader::on_m_pBTessun_clicked()
{
    startFirmwareWrite(m_pSettings->getPath2TessunHexFile(), WriteOrigins::NoRequest);
    // Serves once per connection: only the next connect enables it again.
    ui->m_pBTessun->setEnabled(false);
}

void ZelvanFirmwareLoader::SLOT_ProgrammingRequestPendig()
{
    LogStatus("ZelvanFirmwareLoader::SLOT_ProgrammingRequestPendig", "Programming Extern");
    if (++m_RequestSerial == WriteOrigins::NoRequest)
        ++m_RequestSerial;
    m_RequestedPath = m_pSharedMem->getPath2Hexfile();
    startFirmwareWrite(m_RequestedPath, m_RequestSerial);
    ui->m_pBWriteFirmware->setEnabled(false);
}

void ZelvanFirmwareLoader::SLOT_FirmwareWriteFinish(qint8 Result)
{
    const quint32 origin = m_WriteOrigins.takeFinished();
    const QString bootLinesAdvice = std::exchange(m_BootLinesAdvice, QString());
    if (Result != WriteSucceeded && Result != WriteFailed)
        return;
    appendMessage(Result == WriteSucceeded
                      ? QStringLiteral("<b>Bootloader Finish</b>")
                      : QStringLiteral("<br><b><font color=\"Red\">ERROR Bootloader</font></b>"));
    // The worker's failure line names only the latch write; the user also learns why and what to do.
    if (!bootLinesAdvice.isEmpty())
        appendMessage(QStringLiteral("<br><font color=\"Orange\">Bootloader Hint -> %1</font>")
                          .arg(bootLinesAdvice.toHtmlEscaped()));
    ui->m_pBWriteFirmware->setEnabled(true);
    // A request is answered by the write it started (or by the refusal of that start) and by no other;
    // a write of an earlier request, withdrawn since, answers none. A request raised again for another file
    // so quickly that the watcher saw no change is not answered with the result of the first file either.
    if (origin != WriteOrigins::NoRequest && origin == m_RequestSerial &&
        m_pSharedMem->isStatusProgrammingRequestSet() && m_pSharedMem->getPath2Hexfile() == m_RequestedPath)
        m_pSharedMem->setProgrammingResult(Result);
}

void ZelvanFirmwareLoader::SLOT_ProgrammingFinished(qint16 eResult)
{
    LogStatus("ZelvanFirmwareLoader::SLOT_ProgrammingFinished", "CALL %d", eResult);
}
