// The device worker's polling loop, its debug modes and the ring readers of the main window.
#include "usb/KZ_SI_USBXpressDev.h"

#include "app/log/Log.h"
#include "debugdata/KZ_Debug_TLV_Server.h"
#include "usb/ConsoleDataType.h"

#include <QElapsedTimer>
#include <QMutexLocker>

namespace {

// Passes between two refreshes of the device list, so it is refreshed on every 1001st pass.
constexpr quint16 EnumerationPasses = 1000;

} // namespace

void KZ_SI_USBXpressDev::run()
{
    while (m_ThreadRun) {
        receiveStep();
        updateStep();
        enumerationStep();
        QThread::msleep(1);
    }
    LogStatus("KZ_SI_USBXpressDev::run", "Thread END");
}

void KZ_SI_USBXpressDev::receiveStep()
{
    if (!m_DeviceOpen)
        return;
    const bool received = receiveFromBoard();
    // During an update the bytes wait in the ring for the update's handler.
    if (m_FirmwareUpdate.isActive())
        return;
    // In TLV mode also without new bytes: what waited for the window moves on once it has read.
    if (m_TLVMode) {
        decodeTlvStep();
        return;
    }
    // Text decoded before a switch to serial mode goes out too, ahead of the bytes that came after it.
    if (moveDecodedText() > 0)
        emit SIGNAL_newDataAvailable(ConsoleDataType::Decoded);
    if (received)
        emit SIGNAL_newDataAvailable(ConsoleDataType::Received);
}

quint16 KZ_SI_USBXpressDev::moveDecodedText()
{
    // Decoded bytes that do not fit into the decoded ring wait in the decoder.
    const quint16 decoded = qMin(m_pTLVServer->OutputLength(), m_DecodedRing.freeSpace());
    quint16 moved = 0;
    quint8 byte = 0;
    while (moved < decoded && m_pTLVServer->ReadOutputByte(&byte) == 1) {
        m_DecodedRing.push(byte);
        ++moved;
    }
    return moved;
}

void KZ_SI_USBXpressDev::decodeTlvStep()
{
    quint16 moved = moveDecodedText();
    // Until the window has taken what the decoder holds, no new bytes go in: they wait in the receive
    // ring, and behind it in the bridge, as in serial mode, instead of pushing decoded text out.
    if (m_pTLVServer->OutputLength() == 0 && (m_RxRing.count() > 0 || m_pTLVServer->isWaitingForOutput())) {
        {
            QMutexLocker reader(&m_RxReaderLock);
            const quint16 waiting = m_RxRing.count();
            const quint16 consumed =
                m_pTLVServer->ReceiveBytes(m_RxRing.data(), m_RxRing.readIndex(), waiting, ByteRing::Size);
            m_RxRing.skip(qMin(consumed, waiting));
        }
        moved += moveDecodedText();
    }
    if (moved > 0)
        emit SIGNAL_newDataAvailable(ConsoleDataType::Decoded);
}

void KZ_SI_USBXpressDev::updateStep()
{
    if (!m_FirmwareUpdate.isActive())
        return;
    if (m_DeviceOpen)
        m_FirmwareUpdate.WriteFirmware_Handler();
    else
        m_FirmwareUpdate.cutOff();
}

void KZ_SI_USBXpressDev::enumerationStep()
{
    if (m_EnumCountdown != 0) {
        --m_EnumCountdown;
        return;
    }
    m_EnumCountdown = EnumerationPasses;
    fillListOfDevice();
}

void KZ_SI_USBXpressDev::setTLVMode(bool TLVMode)
{
    m_TLVMode = TLVMode;
}

bool KZ_SI_USBXpressDev::workerOwnsRxRing() const
{
    return m_TLVMode || m_FirmwareUpdate.isActive();
}

quint16 KZ_SI_USBXpressDev::RxLength()
{
    QMutexLocker reader(&m_RxReaderLock);
    if (QThread::currentThread() != this && workerOwnsRxRing())
        return 0;
    return m_RxRing.count();
}

qint8 KZ_SI_USBXpressDev::ReadRxByte(quint8 *Byte)
{
    QMutexLocker reader(&m_RxReaderLock);
    if (QThread::currentThread() != this && workerOwnsRxRing())
        return -1;
    return m_RxRing.take(Byte);
}

// Worker thread, for the update's handler: the loop's read of the bridge, made again when the bridge
// says a byte is in. The thread sleeps in the bridge meanwhile: a hundred workers that each turned over
// their queue check every few microseconds would crowd each other off the processor.
bool KZ_SI_USBXpressDev::awaitRxBytes(int Microseconds)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        receiveFromBoard();
        if (RxLength() > 0)
            return true;
        const qint64 leftUs = qint64(Microseconds) - waited.nsecsElapsed() / 1000;
        if (!m_DeviceOpen || leftUs <= 0)
            return false;
        // A handle closed meanwhile, or a bus error, ends the wait; the read above then tells which.
        if (m_Library.waitRxQueue(m_hDevice, quint32(leftUs)) != Bridge::Success) {
            receiveFromBoard();
            return RxLength() > 0;
        }
    }
}

quint16 KZ_SI_USBXpressDev::MsgLength()
{
    return m_MsgRing.count();
}

qint8 KZ_SI_USBXpressDev::ReadMsgByte(quint8 *Byte)
{
    return m_MsgRing.take(Byte);
}

quint16 KZ_SI_USBXpressDev::DecodedLength()
{
    return m_DecodedRing.count();
}

qint8 KZ_SI_USBXpressDev::ReadDecodedByte(quint8 *Byte)
{
    return m_DecodedRing.take(Byte);
}
