// The read and write protection a virtual board keeps beside its flash file across runs of a program,
// in the words of the ZELVAN_VIRTUAL_SETUP items that set it up.
#pragma once

#include "sim/Stm32Protection.h"

#include <QString>
#include <QStringList>

constexpr char ReadProtectedWord[] = "read-protected";
constexpr char WriteProtectedWord[] = "write-protected"; // followed by "@UNIT" for one 4 KiB unit

// FOLDER/SERIAL.protection beside FOLDER/SERIAL.bin, or an empty text where the board keeps no flash file.
QString virtualProtectionFile(const QString &folder, const QString &serialNumber);
// One line per protection: "read-protected", "write-protected@UNIT" for each protected unit.
QByteArray protectionText(const Stm32Protection &protection);
// The protection a board starts with: none without a file. A line that does not parse is left out with
// a message in *errors.
Stm32Protection storedVirtualProtection(const QString &folder, const QString &serialNumber,
                                        QStringList *errors);
// Writes the file, or removes it for a board without protection, so that the folder of unprotected boards
// holds their flash files alone. False when the file could not be written or removed.
bool saveVirtualProtection(const QString &folder, const QString &serialNumber,
                           const Stm32Protection &protection);
