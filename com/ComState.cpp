// Rates, frames and lines in DCB terms.
#include "com/ComState.h"

#include "serial/LineControlWord.h"
#include "serial/ModemLines.h"

void setComRate(DCB *state, quint32 baudRate, int raisedLines)
{
    state->DCBlength = sizeof(DCB);
    state->BaudRate = baudRate;
    state->fBinary = TRUE;
    state->fOutxCtsFlow = FALSE;
    state->fOutxDsrFlow = FALSE;
    state->fDsrSensitivity = FALSE;
    state->fOutX = FALSE;
    state->fInX = FALSE;
    state->fErrorChar = FALSE;
    state->fNull = FALSE;
    state->fAbortOnError = FALSE;
    state->fDtrControl = (raisedLines & ModemLines::Dtr) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    state->fRtsControl = (raisedLines & ModemLines::Rts) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
}

bool setComFrame(DCB *state, quint16 lineControl)
{
    using namespace LineControlWord;
    const int stopBits = lineControl & StopBitsMask;
    const int parity = (lineControl & ParityMask) >> ParityShift;
    const int dataBits = (lineControl & DataBitsMask) >> DataBitsShift;
    if (dataBits < 5 || dataBits > 8)
        return false;
    BYTE parityCode;
    switch (parity) {
    case ParityNone:
        parityCode = NOPARITY;
        break;
    case ParityOdd:
        parityCode = ODDPARITY;
        break;
    case ParityEven:
        parityCode = EVENPARITY;
        break;
    case ParityMark:
        parityCode = MARKPARITY;
        break;
    case ParitySpace:
        parityCode = SPACEPARITY;
        break;
    default:
        return false;
    }
    BYTE stopCode;
    switch (stopBits) {
    case StopBitsOne:
        stopCode = ONESTOPBIT;
        break;
    // Windows takes 1.5 stop bits with 5 data bits only and 2 with 6 to 8: the other pairs get the one it
    // takes, which is what a UART sends for them anyway (2 stop bits of a 5-bit frame are 1.5).
    case StopBitsOneAndAHalf:
    case StopBitsTwo:
        stopCode = dataBits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
        break;
    default:
        return false;
    }
    state->ByteSize = BYTE(dataBits);
    state->Parity = parityCode;
    state->fParity = parityCode != NOPARITY;
    state->StopBits = stopCode;
    return true;
}
