// The ways to a bootloader without the bridge's lines, most direct first.
#include "usb/BootLinesAdvice.h"

QString bootLinesReason(const QString &reason)
{
    return reason.isEmpty() ? QStringLiteral("the bridge did not drive BOOT0/RESET") : reason;
}

QString bootLinesRefusal(const QString &reason)
{
    return bootLinesReason(reason) +
           QStringLiteral("; set BOOT0 by hand (its jumper), press reset and give zelvan-cli "
                          "flash, read or unprotect --no-boot-lines; or wire RESET and BOOT0 to the "
                          "port's RTS and DTR; or use a bridge with GPIO pins for them (CP2102N, "
                          "CP2104)");
}
