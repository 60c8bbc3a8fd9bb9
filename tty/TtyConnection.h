// One port opened by the `tty` back end, with the boot lines it got.
#pragma once

#include "serial/BootLines.h"
#include "tty/TtyPort.h"

#include <QString>
#include <memory>

struct TtyConnection
{
    QString path;
    // Declared in the order of opening, so the lines are let go before the port.
    std::unique_ptr<TtyPort> port;
    std::unique_ptr<BootLines> bootLines;
};
