// A device link for the bootloader state machine alone, wired straight to a simulated STM32 that answers
// at once: a request's reply is waiting in the receive ring when the send returns. The test runs the
// passes itself and learns in which pass each request went out, each star was posted and the update ended.
// With repliesOnTheWire the replies are still on their way when the send returns: they reach the ring
// when the next pass reads the bridge (receive()) or while the machine awaits them.
#pragma once

#include "firmware/BootloaderLink.h"
#include "sim/Stm32Bootloader.h"
#include "sim/Stm32Flash.h"

#include <QByteArray>
#include <QQueue>
#include <QVector>

class InstantBootloaderLink : public BootloaderLink
{
public:
    struct Sent
    {
        int pass;
        QByteArray bytes;
    };

    InstantBootloaderLink();

    Stm32Bootloader &chip() { return m_Chip; }
    Stm32Flash &flash() { return m_Flash; }
    // The test's count of the worker's passes; every record below carries the pass it was made in.
    int pass = 0;
    QVector<Sent> sent;
    QVector<int> starPasses; // one entry per progress star
    QVector<qint8> results;
    int finishPass = -1;
    bool repliesOnTheWire = false;

    // The worker's read of the bridge at the start of a pass.
    void receive();

    bool isOpen() override { return true; }
    quint16 sendData(const char *Data, quint16 Length) override;
    int flushBuffers() override;
    quint16 RxLength() override { return quint16(m_Rx.size()); }
    qint8 ReadRxByte(quint8 *Byte) override;
    bool awaitRxBytes(int Microseconds) override;
    QString SetBootModeZelvan(bool Bootloader) override;
    void PostConsoleMessage(QString) override {}
    void PostConsoleText(QString Text, bool LineBreakFirst) override;
    void reportFirmwareWriteFinish(qint8 Result) override;

private:
    Stm32Flash m_Flash;
    Stm32Bootloader m_Chip{m_Flash};
    QQueue<quint8> m_Rx;
    QQueue<quint8> m_Wire;
    bool m_BootMode = false;
};
