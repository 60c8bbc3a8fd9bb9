// Frame formats onto termios.
#include "tty/TtyFrame.h"

#include "serial/LineControlWord.h"

bool applyLineControl(quint16 lineControl, tcflag_t *cflag)
{
    using namespace LineControlWord;
    // The frame is built in a local value and written to *cflag only at the end, so a field with
    // no case below (9 data bits, say) returns false and leaves *cflag untouched.
    const int stopBits = lineControl & StopBitsMask;
    const int parity = (lineControl & ParityMask) >> ParityShift;
    const int dataBits = (lineControl & DataBitsMask) >> DataBitsShift;

    tcflag_t frame = 0;
    switch (dataBits) {
    case 5:
        frame |= CS5;
        break;
    case 6:
        frame |= CS6;
        break;
    case 7:
        frame |= CS7;
        break;
    case 8:
        frame |= CS8;
        break;
    default:
        return false;
    }
    switch (parity) {
    case ParityNone:
        break;
    case ParityOdd:
        frame |= PARENB | PARODD;
        break;
    case ParityEven:
        frame |= PARENB;
        break;
    case ParityMark:
        // CMSPAR makes the parity bit fixed: with PARODD it is always 1 (mark), without it always
        // 0 (space).
        frame |= PARENB | CMSPAR | PARODD;
        break;
    case ParitySpace:
        frame |= PARENB | CMSPAR;
        break;
    default:
        return false;
    }
    switch (stopBits) {
    case StopBitsOne:
        break;
    case StopBitsOneAndAHalf:
    case StopBitsTwo:
        frame |= CSTOPB;
        break;
    default:
        return false;
    }
    *cflag = (*cflag & ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) | frame;
    return true;
}
