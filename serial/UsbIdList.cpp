// Parsing of the extra USB IDs.
#include "serial/UsbIdList.h"

#include "cp210x/Cp210xProtocol.h"

#include <QRegularExpression>

QVector<UsbId> bridgeUsbIds(const QString &extraIds, QStringList *errors)
{
    // The stock IDs always come first, so the contains check below also drops entries that repeat
    // them.
    QVector<UsbId> ids{{Cp210x::SiliconLabsVendorId, Cp210x::StockProductId},
                       {Cp210x::SiliconLabsVendorId, Cp210x::StockProductIdAlternate}};
    // Only the entry as a whole is trimmed, so a blank next to the colon fails this pattern.
    static const QRegularExpression entryPattern(QStringLiteral("^([0-9a-fA-F]{1,4}):([0-9a-fA-F]{1,4})$"));
    const QStringList entries = extraIds.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        const QRegularExpressionMatch match = entryPattern.match(entry);
        if (!match.hasMatch()) {
            errors->append(QStringLiteral("\"%1\" is not a USB ID of the form vvvv:pppp").arg(entry));
            continue;
        }
        // At most four hex digits each, so both values fit quint16: "abc:12" gives 0x0ABC and
        // 0x0012.
        const UsbId id{quint16(match.captured(1).toUInt(nullptr, 16)),
                       quint16(match.captured(2).toUInt(nullptr, 16))};
        if (!ids.contains(id))
            ids.append(id);
    }
    return ids;
}
