// The seam between the `tty` back end and the system's device list: libudev in the program, a fixed
// list in tests.
#pragma once

#include "tty/TtyPortRecord.h"

#include <QVector>

// Safe to call from several threads at once.
class TtyPortSource
{
public:
    virtual ~TtyPortSource() = default;

    // The serial ports with a USB device behind them, in no particular order; false when the system's
    // list cannot be read. Nothing is opened to list them.
    virtual bool usbPorts(QVector<TtyPortRecord> *ports) = 0;
};
