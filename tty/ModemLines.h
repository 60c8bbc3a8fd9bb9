// The seam over a port's modem control lines (TIOCMGET, TIOCMBIS, TIOCMBIC): the kernel's port in the
// program, a recording stand-in in tests, as a pseudo-terminal has no such lines.
#pragma once

class ModemLines
{
public:
    virtual ~ModemLines() = default;

    // 0, or the errno of the call. Bits are TIOCM_RTS and TIOCM_DTR; a set bit asserts the signal (the
    // adapter drives its RTS#/DTR# output low).
    virtual int modemLines(int *bits) = 0;
    virtual int assertModemLines(int bits) = 0;
    virtual int releaseModemLines(int bits) = 0;
};
