// The terminal on Windows: a console. Its colour and cursor sequences need virtual terminal processing,
// which consoles before Windows 10 lack; such a console counts as no terminal for output, so the tools
// print plain lines there.
#include "platform/Terminal.h"

#include <windows.h>

namespace Terminal {

bool isTerminal(Stream stream)
{
    const DWORD id = stream == Stream::Input    ? STD_INPUT_HANDLE
                     : stream == Stream::Output ? STD_OUTPUT_HANDLE
                                                : STD_ERROR_HANDLE;
    const HANDLE handle = GetStdHandle(id);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode))
        return false;
    if (stream == Stream::Input || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int outputColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

} // namespace Terminal
