// The bridge library's line settings in termios terms.
#pragma once

#include <QtGlobal>
#include <termios.h>

// Sets the frame bits of c_cflag (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) from a line control word; false
// for a word that names no frame format, which leaves c_cflag as it was. termios has no 1.5 stop bits:
// they get CSTOPB, which a UART gives as 1.5 with 5 data bits, and otherwise a stop half a bit longer
// that the other side, checking only the first stop bit, takes as idle line.
bool applyLineControl(quint16 lineControl, tcflag_t *cflag);
