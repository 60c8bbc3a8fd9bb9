// Parsing and applying the per-board setup of virtual boards.
#include "sim/VirtualBoardSetup.h"

#include "platform/FileName.h"
#include "sim/SimulatedCp210xParts.h"
#include "sim/Stm32BootloaderFaults.h"
#include "sim/Stm32Flash.h"
#include "sim/VirtualDevice.h"
#include "sim/VirtualProtectionFile.h"

#include <QDir>
#include <QFile>
#include <QHash>

namespace {

using Item = VirtualBoardSetup::Item;
using Rule = Stm32BootloaderFaults::Rule;

// Ties a setup word to its item; takesOccurrence says whether the word may carry an "@" suffix.
struct ItemName
{
    const char *name;
    Item item;
    bool takesOccurrence;
};

// Lookup compares whole words exactly, so the names must differ; "part=NAME" is not in this table,
// as parseVirtualBoardSetup matches it on its own.
constexpr ItemName ItemNames[] = {
    {"tlv", Item::Tlv, false},
    {"erased", Item::Erased, false},
    {"flood", Item::Flood, false},
    {"busy", Item::Busy, false},
    {"no-access", Item::NoAccess, false},
    {"no-sync", Item::NoSync, false},
    {"write-nack", Item::WriteNack, true},
    {"unprogrammed", Item::Unprogrammed, true},
    {ReadProtectedWord, Item::ReadProtected, false},
    {WriteProtectedWord, Item::WriteProtected, true},
    {"modem-boot", Item::ModemBoot, false},
};

// Builds the list of accepted words for error messages: write-protected shows [@UNIT], the other
// occurrence items [@N], and part= lists every simulated part name joined by '|'.
QString knownItems()
{
    QStringList names;
    for (const ItemName &entry : ItemNames) {
        const QString argument = entry.item == Item::WriteProtected ? QStringLiteral("[@UNIT]")
                                 : entry.takesOccurrence            ? QStringLiteral("[@N]")
                                                                    : QString();
        names.append(QString::fromLatin1(entry.name) + argument);
    }
    QStringList parts;
    for (const SimulatedCp210xPart &part : SimulatedCp210xParts)
        parts.append(QLatin1String(part.name));
    names.append(QStringLiteral("part=") + parts.join(QLatin1Char('|')));
    return names.join(QStringLiteral(", "));
}

// The bootloader rule of a fault item; faults of one board are collected into one script.
bool faultRule(const VirtualBoardSetup &entry, Rule *rule)
{
    // Copied for every item, so 0 means every occurrence unless the entry gave "@N".
    rule->occurrence = entry.occurrence;
    // Each enumerator is listed and there is no default; only the three fault items yield a rule,
    // and the rest return false for applyVirtualBoardSetup to apply in its own way.
    switch (entry.item) {
    case Item::NoSync:
        rule->step = Stm32BootloaderFaults::Step::Sync;
        rule->reaction = Stm32BootloaderFaults::Reaction::Silence;
        return true;
    case Item::WriteNack:
        rule->step = Stm32BootloaderFaults::Step::WriteData;
        rule->reaction = Stm32BootloaderFaults::Reaction::Nack;
        return true;
    case Item::Unprogrammed:
        rule->step = Stm32BootloaderFaults::Step::WriteData;
        rule->reaction = Stm32BootloaderFaults::Reaction::AckOnly;
        return true;
    case Item::Tlv:
    case Item::Erased:
    case Item::Flood:
    case Item::Busy:
    case Item::NoAccess:
    case Item::ReadProtected:
    case Item::WriteProtected:
    case Item::Part:
    case Item::ModemBoot:
        break;
    }
    return false;
}

// UNIT of "write-protected@UNIT": a 4 KiB unit of the flash.
bool parseUnit(const QString &text, int *unit)
{
    // An empty or non-numeric text fails toInt, and a number outside 0 to UnitCount - 1 is refused
    // as well.
    bool valid = false;
    *unit = text.toInt(&valid);
    return valid && *unit >= 0 && *unit < Stm32Protection::UnitCount;
}

void protect(VirtualBoard &board, const VirtualBoardSetup &entry)
{
    // Read, changed and written back, so several entries for one board add up: write-protected@0
    // and write-protected@3 set bits 0 and 3 (mask 9), a later read-protected keeps them, and
    // write-protected without @UNIT (unit -1) sets every bit.
    Stm32Protection protection = board.protection();
    if (entry.item == Item::ReadProtected)
        protection.readProtected = true;
    else
        protection.writeProtectedUnits |= entry.unit < 0 ? Stm32Protection::AllUnits : 1u << entry.unit;
    board.setProtection(protection);
}

} // namespace

bool parseVirtualTimeMode(const QString &text, VirtualBridge::TimeMode *mode)
{
    // Trimmed but case-sensitive: " instant " parses, "Instant" does not.
    const QString name = text.trimmed();
    if (name.isEmpty() || name == QLatin1String("real")) {
        *mode = VirtualBridge::TimeMode::RealTime;
        return true;
    }
    if (name == QLatin1String("instant")) {
        *mode = VirtualBridge::TimeMode::Instant;
        return true;
    }
    return false;
}

QList<VirtualBoardSetup> parseVirtualBoardSetup(const QString &text, QStringList *errors)
{
    QList<VirtualBoardSetup> setup;
    if (text.trimmed().isEmpty())
        return setup;
    const QStringList entries = text.split(QLatin1Char(','));
    for (int i = 0; i < entries.size(); ++i) {
        const QString entry = entries.at(i).trimmed();
        // The last colon splits, so a serial number may itself hold colons: "A:B:tlv" gives serial
        // "A:B" and item "tlv".
        const int colon = entry.lastIndexOf(QLatin1Char(':'));
        VirtualBoardSetup parsed;
        // Without a colon, left(0) makes the serial number empty, so the entry is reported as
        // malformed.
        parsed.serialNumber = entry.left(qMax(colon, 0)).trimmed();
        QString item = colon < 0 ? QString() : entry.mid(colon + 1).trimmed();
        QString occurrence;
        // Only the first '@' splits, so "write-nack@1@2" gives the occurrence text "1@2", which
        // toInt refuses.
        const int at = item.indexOf(QLatin1Char('@'));
        if (at >= 0) {
            occurrence = item.mid(at + 1).trimmed();
            item = item.left(at).trimmed();
        }
        const QLatin1String partPrefix("part=");
        // A part entry needs a serial number, no '@', a non-empty name and a name
        // simulatedCp210xPart knows; any other "part=..." text falls through to the word lookup,
        // matches no name and is reported.
        if (!parsed.serialNumber.isEmpty() && item.startsWith(partPrefix) && at < 0 &&
            item.size() > partPrefix.size() && simulatedCp210xPart(item.mid(partPrefix.size()))) {
            parsed.item = Item::Part;
            parsed.part = item.mid(partPrefix.size());
            setup.append(parsed);
            continue;
        }
        const ItemName *known = nullptr;
        for (const ItemName &name : ItemNames) {
            if (item == QLatin1String(name.name))
                known = &name;
        }
        // An '@' on a word that takes none leaves this false, so "tlv@2" is reported.
        bool validOccurrence = at < 0;
        if (known && known->item == Item::WriteProtected && at >= 0) {
            validOccurrence = parseUnit(occurrence, &parsed.unit);
        } else if (known && known->takesOccurrence && at >= 0) {
            parsed.occurrence = occurrence.toInt(&validOccurrence);
            // Occurrences count from 1: "write-nack@0" and "write-nack@x" are both refused.
            validOccurrence = validOccurrence && parsed.occurrence >= 1;
        }
        if (parsed.serialNumber.isEmpty() || !known || !validOccurrence) {
            errors->append(QStringLiteral("entry %1 (\"%2\") is not SERIAL:ITEM with ITEM one of %3")
                               .arg(i + 1)
                               .arg(entry, knownItems()));
            continue;
        }
        parsed.item = known->item;
        setup.append(parsed);
    }
    return setup;
}

void applyVirtualBoardSetup(VirtualBridge &bridge, const QList<VirtualBoardSetup> &setup, QStringList *errors)
{
    // Boards by serial number; of two boards with one number, the later one in the bridge's list
    // wins.
    QHash<QString, VirtualBoard> bySerial;
    for (const VirtualBoard &board : bridge.boards())
        bySerial.insert(board.serialNumber(), board);
    // Fault rules of a board are gathered across its entries in entry order and applied in one
    // setBootloaderFaults call after the loop.
    QHash<QString, Stm32BootloaderFaults> faults;
    // Boards to be held open; they are opened only after every board has been plugged in.
    QStringList busy;
    for (const VirtualBoardSetup &entry : setup) {
        const auto found = bySerial.find(entry.serialNumber);
        if (found == bySerial.end()) {
            errors->append(QStringLiteral("no virtual board \"%1\" to set up").arg(entry.serialNumber));
            continue;
        }
        Rule rule;
        if (faultRule(entry, &rule))
            faults[entry.serialNumber].rules.append(rule);
        else if (entry.item == Item::Tlv)
            found->setTlvOutput(true);
        else if (entry.item == Item::Erased)
            found->eraseFlash();
        else if (entry.item == Item::Flood)
            found->setFlood(true);
        else if (entry.item == Item::Busy)
            busy.append(entry.serialNumber);
        else if (entry.item == Item::NoAccess)
            bridge.withDevice(found->id(),
                              [](VirtualDevice &device, qint64) { device.setAccessDenied(true); });
        else if (entry.item == Item::ReadProtected || entry.item == Item::WriteProtected)
            protect(*found, entry);
        else if (entry.item == Item::ModemBoot)
            bridge.withDevice(found->id(), [](VirtualDevice &device, qint64) {
                device.setBootWiring(VirtualDevice::BootWiring::ModemLines);
            });
        else if (entry.item == Item::Part)
            bridge.withDevice(found->id(), [&](VirtualDevice &device, qint64) {
                // simulatedCp210xPart cannot return null here, as the parser keeps only part names
                // it knows.
                device.setUsbPart(entry.part, simulatedCp210xPart(entry.part)->receiveBuffer);
            });
    }
    // Every key here came from an entry whose board was found, so find() cannot miss.
    for (auto entry = faults.constBegin(); entry != faults.constEnd(); ++entry)
        bySerial.find(entry.key())->setBootloaderFaults(entry.value());
    // Powered up with their setup in place, so that even the first bytes take the setup's form.
    for (VirtualBoard &board : bySerial)
        board.plug();
    for (const QString &serialNumber : qAsConst(busy)) {
        // Opened without a handle of this process: as for another program, an open is refused.
        bridge.withDevice(bySerial.find(serialNumber)->id(),
                          [](VirtualDevice &device, qint64) { device.open(); });
    }
}

QString virtualFlashFile(const QString &folder, const QString &serialNumber)
{
    // An empty folder, or a serial number that is no plain file name, gives an empty path, which
    // the callers take as no file.
    if (folder.isEmpty() || !isPlainFileName(serialNumber))
        return QString();
    // Joined by hand: QDir::filePath takes a name that starts with ':' for a Qt resource path and returns
    // it without the folder.
    const QString path = QDir::cleanPath(folder) + QLatin1Char('/') + serialNumber + QStringLiteral(".bin");
    // Example: folder "flash/" and serial "ZV1" give "flash/ZV1.bin"; folder ":res" gives
    // ":res/ZV1.bin", which becomes "./:res/ZV1.bin".
    return path.startsWith(QLatin1Char(':')) ? QStringLiteral("./") + path : path;
}

QByteArray storedVirtualFlash(const QString &folder, const QString &serialNumber, const QByteArray &fallback)
{
    QFile file(virtualFlashFile(folder, serialNumber));
    // No path, a missing file or one that cannot be opened all fall back; an empty file yields an
    // empty image, not the fallback.
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return fallback;
    // At most the flash's size is read: a longer file is cut, and a shorter one gives a shorter
    // image.
    return file.read(Stm32Flash::Size);
}
