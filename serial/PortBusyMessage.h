// The words every hardware back end gives for a port another program holds.
#pragma once

#include <QString>

// "/dev/ttyUSB0 is busy: another program holds it (lock (flock) of process 1234 (picocom))", "COM5 is
// busy: another program holds it (CreateFile: Access is denied.)". Tools and tests match its words; keep
// them.
QString portBusyMessage(const QString &port, const QString &reason);
