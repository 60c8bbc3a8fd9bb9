// Baud rates and frame formats onto termios.
#include "tty/TtyFrame.h"

#include "tty/TtyProtocol.h"

#include <array>
#include <utility>

bool ttySpeed(quint32 baudRate, speed_t *speed)
{
    static constexpr std::array<std::pair<quint32, speed_t>, 16> speeds{{
        {300, B300},
        {600, B600},
        {1200, B1200},
        {1800, B1800},
        {2400, B2400},
        {4800, B4800},
        {9600, B9600},
        {19200, B19200},
        {38400, B38400},
        {57600, B57600},
        {115200, B115200},
        {230400, B230400},
        {460800, B460800},
        {500000, B500000},
        {576000, B576000},
        {921600, B921600},
    }};
    for (const auto &entry : speeds) {
        if (entry.first == baudRate) {
            *speed = entry.second;
            return true;
        }
    }
    return false;
}

bool applyLineControl(quint16 lineControl, tcflag_t *cflag)
{
    using namespace TtyLineControl;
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
    case StopBitsTwo:
        frame |= CSTOPB;
        break;
    default:
        return false;
    }
    *cflag = (*cflag & ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) | frame;
    return true;
}
