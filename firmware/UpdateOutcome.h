// How a firmware update ended, as values for the programs that act on it (exit codes, verdicts). The
// window shows the update's console texts instead; these values never change them.
#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

struct UpdateOutcome
{
    // Said wherever an update fails after the erase.
    static constexpr char ErasedFlashLine[] =
        "the flash was erased; the board has no firmware until it is written again";

    enum class Kind
    {
        Written,         // every block in place (and read back equal, when verifying)
        Refused,         // before the erase: the file, its conversion, no board open, an update running,
                         // or an image longer than the part's flash (flashBytes then names the flash)
        LinesNotDriven,  // the bridge did not drive BOOT0/RESET: no bootloader was started
        NoSync,          // the bootloader did not answer the sync byte or Get ID
        WrongId,         // the bootloader named another product (productId)
        EraseRefused,    // the erase was refused or not answered
        BlockRefused,    // the bootloader refused block failedBlock (NACK)
        BlockSilent,     // block failedBlock was not answered, or could not be sent
        UnexpectedReply, // a byte after the last block's ACK: the replies cannot be trusted
        VerifyDiffers,   // the read-back differs at address
        ReadBackFailed,  // a Read Memory was refused or not answered
        Interrupted,     // stopped on request
        BoardLost,       // the board left the bus
    };

    Kind kind = Kind::Refused;
    // Blocks of the image in place: acknowledged, or passed over as only 0xFF after the erase.
    int blocksAcknowledged = 0;
    int blocksReadBack = 0;
    bool erased = false;    // the flash was erased: the board holds no whole firmware unless Written
    bool verifying = false; // the read-back had begun
    int failedBlock = 0;    // counted from 1
    quint32 address = 0;    // the first differing address
    quint16 productId = 0;  // as the bootloader named it, 0 before Get ID
    qint64 imageBytes = 0;
    qint64 flashBytes = 0; // an image too long for the part: the part's flash
    QString message;       // the failure's console text, without colour markers
    bool protectionHinted =
        false; // the chip refused the erase or a write: its protection is the likely cause
    // Which protection refused the erase: the Erase command is refused under read protection, the global
    // erase under write protection (AN3155).
    enum class Protection
    {
        Unknown,
        Read,
        Write,
    };
    Protection refusedBy = Protection::Unknown;
    QString linesFailure;         // LinesNotDriven: why, in the bridge's words
    bool bootLinesByHand = false; // no line was driven: BOOT0 was set by hand
    bool startedByGo = false;     // written, and the firmware started by the bootloader's Go

    bool succeeded() const { return kind == Kind::Written; }
};

Q_DECLARE_METATYPE(UpdateOutcome)
