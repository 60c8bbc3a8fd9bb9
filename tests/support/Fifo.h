// A FIFO in the file system, for the tests of readers that must not wait on one. Windows has none (its
// named pipes live outside the file system), so the tests of FIFOs are left out there.
#pragma once

#include <QString>

constexpr char NoFifosHere[] = "no FIFOs in this system's file system";

// False where the system has no FIFOs.
bool makeFifo(const QString &path);
// A writer that comes and goes, which frees a reader stuck in the FIFO's open.
void releaseFifoReader(const QString &path);
