// How the `com` back end opens a port: CreateFile and the port's setup in the program, a stand-in in
// tests.
#pragma once

#include "com/ComChannel.h"

#include <QString>
#include <functional>
#include <memory>

// 0 and the port in *port, or the system's error code (GetLastError()) of the failed call with its name
// in *call ("CreateFile", "SetCommState"). The port is held exclusively and starts at 115200 baud 8N1
// without flow control, with RTS and DTR raised.
using ComPortOpener =
    std::function<int(const QString &name, std::unique_ptr<ComChannel> *port, QString *call)>;
