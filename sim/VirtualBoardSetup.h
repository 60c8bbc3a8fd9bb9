// Behaviour of the virtual boards a running program plugs in, beyond their names: the time mode, and per
// board its debug output, a bus state and bootloader faults, as ZELVAN_VIRTUAL_TIME and
// ZELVAN_VIRTUAL_SETUP give them. Lets tests and demos of whole programs script what a test of a class
// scripts through VirtualBoard.
#pragma once

#include "sim/VirtualBridge.h"

#include <QList>
#include <QString>
#include <QStringList>

struct VirtualBoardSetup
{
    enum class Item
    {
        Tlv,       // "tlv": the firmware sends its lines as TLV frames
        Erased,    // "erased": the flash is erased, so the board stays silent
        Flood,     // "flood": the firmware sends numbered lines back to back, as fast as 115200 baud carries
        Busy,      // "busy": another program holds the board open; it is listed but cannot be opened
                   // through this bridge's open (a simulated USB chip in front of it claims it its own way)
        NoAccess,  // "no-access": this user may not open the board (no udev rule); it is listed
        NoSync,    // "no-sync": the system bootloader never answers the sync byte
        WriteNack, // "write-nack[@N]": the N-th data block (every one without @N) is refused
        Unprogrammed,   // "unprogrammed[@N]": the N-th data block (every one without @N) is acknowledged
                        // and not programmed, as on a write-protected page
        ReadProtected,  // "read-protected": the flash is protected from reading
        WriteProtected, // "write-protected[@UNIT]": the 4 KiB unit UNIT (0 to 31; every one without
                        // @UNIT) is protected from writing and erasing
        Part,           // "part=NAME": the simulated USB chip is that CP210x part (cp2102, cp2104, cp2102n)
        ModemBoot,      // "modem-boot": BOOT0 and RESET hang on the bridge's RTS and DTR, not on its latch
                        // (VirtualDevice::BootWiring::ModemLines)
    };

    QString serialNumber;
    Item item = Item::Tlv;
    int occurrence = 0; // 0 for every occurrence
    int unit = -1;      // write-protected: -1 for every unit
    QString part;       // the part's name, for Item::Part
};

// "real" (also empty) or "instant"; false for any other text.
bool parseVirtualTimeMode(const QString &text, VirtualBridge::TimeMode *mode);

// "SERIAL:ITEM,..." with blanks around the parts ignored; a board may be named in several entries. An
// entry that does not parse is left out with a message in *errors.
QList<VirtualBoardSetup> parseVirtualBoardSetup(const QString &text, QStringList *errors);

// Applies the entries to the bridge's boards with those serial numbers and then plugs every board in
// (they are best added unplugged, so that they start with their setup); an entry naming no board is
// reported in *errors.
void applyVirtualBoardSetup(VirtualBridge &bridge, const QList<VirtualBoardSetup> &setup,
                            QStringList *errors);

// Where a board keeps its flash across runs of a program (ZELVAN_VIRTUAL_FLASH_DIR): FOLDER/SERIAL.bin,
// or an empty text for no folder or a serial number that is no plain file name. Its protection is kept
// beside it (sim/VirtualProtectionFile.h).
QString virtualFlashFile(const QString &folder, const QString &serialNumber);
// The flash a board starts with: its file in the folder (at most the flash's size), else the fallback.
QByteArray storedVirtualFlash(const QString &folder, const QString &serialNumber, const QByteArray &fallback);
