/*
 * Drains the received or decoded ring one byte at a time, up to the count read once at the start,
 * so bytes that arrive meanwhile wait for the next call; any other DataType returns an empty
 * array.
 */
#include "tools/zelvan-cli/WaitingBytes.h"

#include "usb/ConsoleDataType.h"
#include "usb/KZ_SI_USBXpressDev.h"

QByteArray takeWaiting(KZ_SI_USBXpressDev &worker, quint8 DataType)
{
    QByteArray bytes;
    quint8 byte = 0;
    if (DataType == ConsoleDataType::Received) {
        for (quint16 waiting = worker.RxLength(); waiting > 0 && worker.ReadRxByte(&byte) == 1; --waiting)
            bytes.append(char(byte));
    } else if (DataType == ConsoleDataType::Decoded) {
        for (quint16 waiting = worker.DecodedLength(); waiting > 0 && worker.ReadDecodedByte(&byte) == 1;
             --waiting)
            bytes.append(char(byte));
    }
    return bytes;
}
