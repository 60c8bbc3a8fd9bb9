// The seam between the `com` back end and the system's device list: SetupAPI in the program, a fixed
// list in tests.
#pragma once

#include "com/ComPortRecord.h"

#include <QVector>

// Safe to call from several threads at once.
class ComPortSource
{
public:
    virtual ~ComPortSource() = default;

    // The ports of the ports class that are present, in no particular order; false when the system's
    // list cannot be read. Nothing is opened to list them.
    virtual bool ports(QVector<ComPortRecord> *ports) = 0;
    // Whether the system knows a device of that name now (a port SetupAPI does not list, as Wine's).
    virtual bool exists(const QString &name) = 0;
};
