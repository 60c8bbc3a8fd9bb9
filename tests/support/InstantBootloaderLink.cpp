// The bootloader state machine's link to a simulated STM32 that answers at once.
#include "tests/support/InstantBootloaderLink.h"

InstantBootloaderLink::InstantBootloaderLink()
{
    // Old firmware, so that a write must erase first.
    m_Flash.load(QByteArray(Stm32Flash::Size / 2, char(0x5A)));
}

quint16 InstantBootloaderLink::sendData(const char *Data, quint16 Length)
{
    sent.append({pass, QByteArray(Data, Length)});
    // With BOOT0 released the firmware runs, and the bootloader hears nothing.
    if (m_BootMode) {
        for (int i = 0; i < Length; ++i)
            m_Chip.receive(quint8(Data[i]), true, 0);
        for (char byte : m_Chip.takeOutput(0))
            (repliesOnTheWire ? m_Wire : m_Rx).enqueue(quint8(byte));
    }
    return 1;
}

void InstantBootloaderLink::receive()
{
    while (!m_Wire.isEmpty())
        m_Rx.enqueue(m_Wire.dequeue());
}

bool InstantBootloaderLink::awaitRxBytes(int)
{
    receive();
    return !m_Rx.isEmpty();
}

int InstantBootloaderLink::flushBuffers()
{
    m_Rx.clear();
    m_Wire.clear();
    return 1;
}

qint8 InstantBootloaderLink::ReadRxByte(quint8 *Byte)
{
    if (m_Rx.isEmpty())
        return -1;
    *Byte = m_Rx.dequeue();
    return 1;
}

QString InstantBootloaderLink::SetBootModeZelvan(bool Bootloader)
{
    m_BootMode = Bootloader;
    if (Bootloader)
        m_Chip.reset();
    return {};
}

void InstantBootloaderLink::PostConsoleText(QString Text, bool)
{
    for (int i = Text.count(QLatin1Char('*')); i > 0; --i)
        starPasses.append(pass);
}

void InstantBootloaderLink::reportFirmwareWriteFinish(qint8 Result)
{
    results.append(Result);
    finishPass = pass;
}
