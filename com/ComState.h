// The port's DCB for the bridge library's rates, frames and lines.
#pragma once

#include <QtGlobal>
#include <windows.h>

// Sets the rate, binary mode and no flow control of any kind (no CTS/DSR handshake, no XON/XOFF, no
// DSR sensitivity, no abort on error), and RTS/DTR at the levels in `raisedLines` (ModemLines bits), so
// that a SetCommState of the result leaves the lines where the boot lines put them.
void setComRate(DCB *state, quint32 baudRate, int raisedLines);

// Sets the frame of a line control word: data bits 5 to 8, parity none, odd, even, mark or space, 1,
// 1.5 or 2 stop bits. False for a word that names no frame format, which leaves the DCB as it was.
bool setComFrame(DCB *state, quint16 lineControl);
