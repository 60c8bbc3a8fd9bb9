// TCGETS2 and TCSETS2. This file must not see <termios.h>.
#include "tty/TtySpeed.h"

#include <array>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>
#include <utility>

namespace {

// Linux's fixed rates from 300 up; any other rate is BOTHER with the rate itself.
tcflag_t speedCode(quint32 baudRate)
{
    static constexpr std::array<std::pair<quint32, tcflag_t>, 21> fixed{{
        {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
        {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {3000000, B3000000},
    }};
    for (const auto &entry : fixed) {
        if (entry.first == baudRate)
            return entry.second;
    }
    return BOTHER;
}

} // namespace

int readTtySpeeds(int fd, quint32 *output, quint32 *input)
{
    termios2 mode{};
    if (::ioctl(fd, TCGETS2, &mode) != 0)
        return errno;
    *output = mode.c_ospeed;
    *input = mode.c_ispeed;
    return 0;
}

int setTtySpeeds(int fd, quint32 output, quint32 input)
{
    termios2 mode{};
    if (::ioctl(fd, TCGETS2, &mode) != 0)
        return errno;
    // A fixed rate keeps its code, so that programs on glibc's termios read it as before; with BOTHER
    // the kernel takes c_ospeed and c_ispeed as they are. An input rate code of 0 is the output's.
    mode.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    mode.c_cflag |= speedCode(output);
    if (input != output)
        mode.c_cflag |= speedCode(input) << IBSHIFT;
    mode.c_ospeed = output;
    mode.c_ispeed = input;
    return ::ioctl(fd, TCSETS2, &mode) == 0 ? 0 : errno;
}

int setTtySpeed(int fd, quint32 baudRate)
{
    return setTtySpeeds(fd, baudRate, baudRate);
}
