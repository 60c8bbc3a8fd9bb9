// Taking what waits in one of the device worker's rings, for programs that read them in the thread that
// made the worker, as the main window does.
#pragma once

#include <QByteArray>
#include <QtGlobal>

class KZ_SI_USBXpressDev;

// The bytes waiting in the ring that DataType names (usb/ConsoleDataType.h); received and decoded bytes
// only. A take that fails (the worker owns the ring meanwhile) ends what is returned.
QByteArray takeWaiting(KZ_SI_USBXpressDev &worker, quint8 DataType);
