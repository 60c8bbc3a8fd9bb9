/*
 * No FIFOs here: making one fails and releasing does nothing.
 */
#include "tests/support/Fifo.h"

bool makeFifo(const QString &)
{
    return false;
}

void releaseFifoReader(const QString &) {}
