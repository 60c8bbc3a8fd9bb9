// Which boot lines an opened port gets: the bridge's gpiochip, RTS/DTR, or none with the reason.
#pragma once

#include "serial/BootLines.h"
#include "serial/SerialLineMapping.h"
#include "tty/TtyPortSelection.h"

#include <functional>
#include <memory>

class TtyPort;

// Called right after the open; the lines handed out do not outlive the port.
using BootLinesChooser =
    std::function<std::unique_ptr<BootLines>(const ListedTtyPort &listed, TtyPort &port)>;

// The program's choice: a board's bridge with a gpiochip gets lines 0 and 1 of it (requested until the
// close); any other port gets RTS and DTR as the mapping says, when it has them. A port with neither gets
// lines that fail every write, saying why.
BootLinesChooser systemBootLines(const SerialLineMapping &mapping);
