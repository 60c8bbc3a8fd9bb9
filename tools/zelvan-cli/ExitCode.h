// Exit codes of zelvan-cli, for scripts that call it.
#pragma once

namespace CliExit {

constexpr int Success = 0;
constexpr int WriteFailed = 1;      // a write or its verification failed
constexpr int Usage = 2;            // unknown command or option, missing or extra argument
constexpr int FileUnreadable = 3;   // the HEX file or the log file cannot be opened
constexpr int HexRefused = 4;       // the HEX conversion refused the file
constexpr int NoSuchBoard = 5;      // no board, a named board not plugged in, several and none chosen,
                                    // or the board went away
constexpr int BoardBusy = 6;        // another program holds the board open
constexpr int BootloaderSilent = 7; // the STM32's system bootloader did not answer
constexpr int Interrupted = 8;      // stopped by Ctrl+C (SIGINT), SIGTERM or SIGHUP during a write
constexpr int NoPermission = 9;     // this user may not open the board (the udev rule is missing)
constexpr int ReadProtected = 10;   // the STM32's read protection refuses to read its flash

} // namespace CliExit
