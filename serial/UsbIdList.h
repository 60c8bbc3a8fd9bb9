// The USB IDs the back end takes for Zelvan bridges: the chip's stock IDs and those ZELVAN_USB_IDS adds.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

struct UsbId
{
    quint16 vendorId;
    quint16 productId;

    bool operator==(const UsbId &other) const
    {
        return vendorId == other.vendorId && productId == other.productId;
    }
};

// The stock IDs followed by those of the text, a comma list of "vvvv:pppp" in hexadecimal (blanks
// around the parts ignored). An entry that is not two hex numbers of 1 to 4 digits is left out with a
// message in *errors; repeats are kept once.
QVector<UsbId> bridgeUsbIds(const QString &extraIds, QStringList *errors);
