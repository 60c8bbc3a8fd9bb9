// Driving and reading RTS/DTR through the port's escape functions.
#include "com/EscapeModemLines.h"

#include <initializer_list>
#include <windows.h>

int EscapeModemLines::modemLines(int *bits)
{
    // The status call only tests that the port has modem lines; the bits handed back are the
    // recorded output state.
    const int result = m_Calls.modemStatus();
    if (result == 0)
        *bits = m_Bits;
    return result;
}

// Handles RTS, then DTR; a failing escape returns at once, so m_Bits keeps any change made before
// it, such as RTS raised and DTR untouched.
int EscapeModemLines::change(int bits, bool raise)
{
    for (const int signal : {Rts, Dtr}) {
        if (!(bits & signal))
            continue;
        const unsigned function = signal == Rts ? (raise ? SETRTS : CLRRTS) : (raise ? SETDTR : CLRDTR);
        const int result = m_Calls.escape(function);
        if (result != 0)
            return result;
        m_Bits = raise ? m_Bits | signal : m_Bits & ~signal;
    }
    return 0;
}
