// GetLastError() values from calls on a COM port.
#include "serial/PortErrors.h"

#include "serial/ModemLines.h"

#include <windows.h>

bool portGone(int error)
{
    // What USB serial drivers answer once their device has gone: usbser and the vendors' drivers differ.
    switch (DWORD(error)) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BROKEN_PIPE:
        return true;
    default:
        return false;
    }
}

// A vanished device gives DeviceIoFailed, either out-of-memory code gives SystemErrorCode, and
// anything else gets the caller's fallback.
Bridge::Status portStatusOf(int error, Bridge::Status otherwise)
{
    if (portGone(error))
        return Bridge::DeviceIoFailed;
    if (DWORD(error) == ERROR_NOT_ENOUGH_MEMORY || DWORD(error) == ERROR_OUTOFMEMORY)
        return Bridge::SystemErrorCode;
    return otherwise;
}

QString portErrorText(int error)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the pointer passed in place of a buffer, hence the cast of &text; LocalFree releases
    // it afterwards.
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // System messages end in a line break, which trimmed() removes; when no message exists, "error
    // " and the number are shown instead.
    QString words = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed()
                               : QStringLiteral("error %1").arg(error);
    LocalFree(text);
    return words;
}

// Names the EscapeCommFunction code used: raise false on Dtr gives "EscapeCommFunction CLRDTR".
QString modemLineCall(bool raise, int signal)
{
    return QStringLiteral("EscapeCommFunction %1%2")
        .arg(QLatin1String(raise ? "SET" : "CLR"), QLatin1String(signal == ModemLines::Rts ? "RTS" : "DTR"));
}
