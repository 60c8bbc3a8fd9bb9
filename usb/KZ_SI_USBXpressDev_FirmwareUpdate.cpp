// The worker's side of a firmware update: starts go to the bootloader state machine, ends go out as a signal.
#include "usb/KZ_SI_USBXpressDev.h"

void KZ_SI_USBXpressDev::SLOT_StartFirmwareUpdate(QString Path2HexFile)
{
    startFirmwareUpdate(Path2HexFile, false);
}

void KZ_SI_USBXpressDev::startFirmwareUpdate(const QString &Path2HexFile, bool VerifyAfterWrite,
                                             BootEntry Entry)
{
    m_FirmwareUpdate.start(Path2HexFile, VerifyAfterWrite, Entry);
}

void KZ_SI_USBXpressDev::abortFirmwareUpdate()
{
    m_FirmwareUpdate.requestAbort();
}

void KZ_SI_USBXpressDev::reportFirmwareWriteFinish(qint8 Result)
{
    emit SIGNAL_FirmwareWriteFinish(Result);
}

void KZ_SI_USBXpressDev::reportUpdateOutcome(const UpdateOutcome &Outcome)
{
    emit updateFinished(Outcome);
}
