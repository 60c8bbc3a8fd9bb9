// The bridge library's line settings in termios terms.
#pragma once

#include <QtGlobal>
#include <termios.h>

// The termios speed of a baud rate the bridge library takes; false for a rate between Linux's fixed
// rates, which this back end does not set.
bool ttySpeed(quint32 baudRate, speed_t *speed);

// Sets the frame bits of c_cflag (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) from a line control word; false
// for a word that names no frame format a port can make (1.5 stop bits have no termios setting), which
// leaves c_cflag as it was.
bool applyLineControl(quint16 lineControl, tcflag_t *cflag);
