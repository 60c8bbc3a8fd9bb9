// RTS and DTR of a COM port through EscapeCommFunction, behind a seam of the two Win32 calls it makes.
#pragma once

#include "serial/ModemLines.h"

// The port's calls: EscapeCommFunction and GetCommModemStatus in the program, a recording stand-in in
// tests. Each returns 0, or the GetLastError() of the failed call.
class ComLineCalls
{
public:
    virtual ~ComLineCalls() = default;
    virtual int escape(unsigned function) = 0; // SETRTS, CLRRTS, SETDTR, CLRDTR
    virtual int modemStatus() = 0;
};

// Windows tells the state of a port's inputs only (CTS, DSR): what RTS and DTR are is what was last set,
// starting from both raised, as the port's open leaves them (fRtsControl and fDtrControl enabled). A port
// whose GetCommModemStatus fails has no modem lines to read or drive (Wine's port on a pseudo-terminal).
class EscapeModemLines final : public ModemLines
{
public:
    explicit EscapeModemLines(ComLineCalls &calls) : m_Calls(calls) {}

    int modemLines(int *bits) override;
    int assertModemLines(int bits) override { return change(bits, true); }
    int releaseModemLines(int bits) override { return change(bits, false); }

    // What RTS and DTR are now, for a SetCommState that must not move them.
    int raised() const { return m_Bits; }

private:
    int change(int bits, bool raise);

    ComLineCalls &m_Calls;
    int m_Bits = Rts | Dtr;
};
