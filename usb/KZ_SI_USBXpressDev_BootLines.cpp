// The STM32's RESET and BOOT0 lines on the bridge's latch, and the restarts built from them.
#include "usb/KZ_SI_USBXpressDev.h"

#include "app/log/Log.h"
#include "usb/bridge/BridgeStatusName.h"

namespace {

// Time the STM32 gets at each edge of the reset pulse.
constexpr unsigned long ResetPauseMs = 50;

// A latch bit of 0 asserts its line, so the bit written is the inverse of the argument.
quint8 latchValue(quint8 mask, bool asserted)
{
    return asserted ? 0 : mask;
}

bool latchWriteFailed(Bridge::Status status)
{
    return Bridge::isOneOf(status,
                           {Bridge::InvalidHandle, Bridge::InvalidParameter, Bridge::DeviceIoFailed,
                            Bridge::FunctionNotSupported, Bridge::GlobalDataError, Bridge::DeviceNotFound});
}

// The latch write's status, with an error line when it failed.
Bridge::Status writeLine(BridgeLibrary &library, Bridge::Handle handle, quint8 mask, bool asserted,
                         const char *tag)
{
    const Bridge::Status status = library.writeLatch(handle, mask, latchValue(mask, asserted));
    if (latchWriteFailed(status))
        LogError(tag, "%s", bridgeStatusName(status));
    return status;
}

} // namespace

Bridge::Status KZ_SI_USBXpressDev::writeBootLine(quint8 Mask, bool Asserted, const char *Tag)
{
    const Bridge::Status status = writeLine(m_Library, m_hDevice, Mask, Asserted, Tag);
    if (latchWriteFailed(status)) {
        // Asked at once: the back end keeps the reason per thread, for the last write only.
        QString reason = m_Library.lastLatchFailure();
        if (reason.isEmpty())
            reason = QStringLiteral("the bridge refused to drive %1 (%2)")
                         .arg(Mask == Bridge::LatchBoot0 ? QLatin1String("BOOT0") : QLatin1String("RESET"),
                              QLatin1String(bridgeStatusName(status)));
        QMutexLocker lock(&m_BootLinesFailureLock);
        m_BootLinesFailure = reason;
    }
    return status;
}

QString KZ_SI_USBXpressDev::bootLinesFailure() const
{
    QMutexLocker lock(&m_BootLinesFailureLock);
    return m_BootLinesFailure;
}

int KZ_SI_USBXpressDev::setBootloaderFraming(bool Bootloader)
{
    const Bridge::Status status =
        m_Library.setLineControl(m_hDevice, Bootloader ? Bridge::LineControl8E1 : Bridge::LineControl8N1);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::InvalidParameter, Bridge::DeviceIoFailed})) {
        LogError("KZ_SI_USBXpressDev::setBootloaderFraming", "%s", bridgeStatusName(status));
        return -1;
    }
    return 1;
}

int KZ_SI_USBXpressDev::setReset(bool Asserted)
{
    const Bridge::Status status = writeBootLine(Bridge::LatchReset, Asserted, "KZ_SI_USBXpressDev::setReset");
    return latchWriteFailed(status) ? -1 : 1;
}

int KZ_SI_USBXpressDev::setBoot0(bool Asserted)
{
    const Bridge::Status status = writeBootLine(Bridge::LatchBoot0, Asserted, "KZ_SI_USBXpressDev::setBoot0");
    return latchWriteFailed(status) ? -1 : 1;
}

QString KZ_SI_USBXpressDev::SetBootModeZelvan(bool Bootloader)
{
    // A failed latch write leaves the board in no known state; going on would only run the bootloader's
    // conversation into its time-out.
    const auto failed = [](const char *line, Bridge::Status status) {
        return QStringLiteral("%1 not driven: %2")
            .arg(QLatin1String(line), QLatin1String(bridgeStatusName(status)));
    };
    Bridge::Status status = writeBootLine(Bridge::LatchReset, true, "KZ_SI_USBXpressDev::setReset");
    if (latchWriteFailed(status))
        return failed("RESET", status);
    status =
        m_Library.setLineControl(m_hDevice, Bootloader ? Bridge::LineControl8E1 : Bridge::LineControl8N1);
    if (Bridge::isOneOf(status, {Bridge::InvalidHandle, Bridge::InvalidParameter, Bridge::DeviceIoFailed})) {
        LogError("KZ_SI_USBXpressDev::SetBootModeZelvan", "%s", bridgeStatusName(status));
        return QStringLiteral("line settings not changed: %1").arg(QLatin1String(bridgeStatusName(status)));
    }
    status = writeBootLine(Bridge::LatchBoot0, Bootloader, "KZ_SI_USBXpressDev::setBoot0");
    if (latchWriteFailed(status))
        return failed("BOOT0", status);
    QThread::msleep(ResetPauseMs);
    status = writeBootLine(Bridge::LatchReset, false, "KZ_SI_USBXpressDev::setReset");
    if (latchWriteFailed(status))
        return failed("RESET", status);
    QThread::msleep(ResetPauseMs);
    return QString();
}

bool KZ_SI_USBXpressDev::ResetZelvan()
{
    // A bridge that cannot drive the lines at all (its own error line names the part) is not tried further.
    Bridge::Status status = writeBootLine(Bridge::LatchReset, true, "KZ_SI_USBXpressDev::setReset");
    if (status == Bridge::FunctionNotSupported)
        return false;
    bool passed = !latchWriteFailed(status);
    passed = setBoot0(false) > 0 && passed;
    QThread::msleep(ResetPauseMs);
    passed = setReset(false) > 0 && passed;
    QThread::msleep(ResetPauseMs);
    return passed;
}
