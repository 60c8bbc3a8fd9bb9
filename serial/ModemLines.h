// The seam over a port's modem control lines: the system's port in the program (TIOCMGET, TIOCMBIS and
// TIOCMBIC on Linux; GetCommModemStatus and EscapeCommFunction on Windows), a recording stand-in in
// tests, as a pseudo-terminal has no such lines.
#pragma once

class ModemLines
{
public:
    // The signals, with Linux's TIOCM_RTS and TIOCM_DTR values, which the tty back end passes to its
    // ioctls as they are.
    static constexpr int Dtr = 0x002;
    static constexpr int Rts = 0x004;

    virtual ~ModemLines() = default;

    // 0, or the system's error code of the call (errno on Linux, GetLastError() on Windows). Bits are
    // Rts and Dtr; a set bit asserts the signal (the adapter drives its RTS#/DTR# output low).
    virtual int modemLines(int *bits) = 0;
    virtual int assertModemLines(int bits) = 0;
    virtual int releaseModemLines(int bits) = 0;
};
