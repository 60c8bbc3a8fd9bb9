// Which COM ports the `com` back end lists, and in which order.
#pragma once

#include "com/ComPortRecord.h"
#include "com/DeviceInstanceId.h"
#include "serial/UsbIdList.h"

#include <QStringList>
#include <QVector>
#include <functional>

struct ListedComPort
{
    ComPortRecord record;
    UsbInstance usb;
    // Listed for its USB IDs, as one of the boards' bridges.
    bool bridge = false;
};

// The ports whose USB IDs are among `ids`, and the ports `names` names (COM names as comPortNames gives
// them): those the system lists, and those it does not list but `exists` knows (Wine lists no port).
// Each port is listed once: USB ports first, then the others, each by its number (COM2 before COM10).
QVector<ListedComPort> selectComPorts(const QVector<ComPortRecord> &ports, const QVector<UsbId> &ids,
                                      const QStringList &names,
                                      const std::function<bool(const QString &)> &exists);

// The COM names of a comma list ("COM5", "com5" and "\\.\COM5" are all COM5; blanks around each ignored,
// empty entries left out, repeats kept once); an entry that is no COM name (COM1 to COM255) is left out
// with a message in *problems.
QStringList comPortNames(const QString &list, QStringList *problems);

// The port's number, 0 for a name that is none.
int comPortNumber(const QString &name);
