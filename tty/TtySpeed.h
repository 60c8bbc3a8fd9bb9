// Any baud rate on a port, through the kernel's termios2 (BOTHER): glibc's termios takes only the fixed
// Bnnn rates. Kept apart from <termios.h>, whose struct termios clashes with the kernel's own header.
#pragma once

#include <QtGlobal>

// 0, or the errno of the failed ioctl. Sets both directions to `baudRate` and leaves the rest of the
// port's mode as it is.
int setTtySpeed(int fd, quint32 baudRate);

// 0, or the errno of the failed ioctl. The rates the port runs at now, in baud.
int readTtySpeeds(int fd, quint32 *output, quint32 *input);

// 0, or the errno of the failed ioctl. Both rates at once, the rest of the mode as it is.
int setTtySpeeds(int fd, quint32 output, quint32 input);
