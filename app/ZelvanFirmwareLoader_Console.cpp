// The debug console: buffers filled from the worker's rings and the window's messages, drained every 50 ms.
#include "app/ZelvanFirmwareLoader.h"

#include "app/ConsoleMarkup.h"
#include "app/log/Log.h"
#include "ui_ZelvanFirmwareLoader.h"
#include "usb/ConsoleDataType.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QMutexLocker>
#include <QScrollBar>
#include <QTextCursor>

namespace {

constexpr int ChunkSize = 4096;

} // namespace

void ZelvanFirmwareLoader::SLOT_newDataAvailable(quint8 DataType)
{
    quint16 (KZ_SI_USBXpressDev::*length)();
    qint8 (KZ_SI_USBXpressDev::*read)(quint8 *);
    switch (DataType) {
    case ConsoleDataType::Received:
        length = &KZ_SI_USBXpressDev::RxLength;
        read = &KZ_SI_USBXpressDev::ReadRxByte;
        break;
    case ConsoleDataType::Messages:
        length = &KZ_SI_USBXpressDev::MsgLength;
        read = &KZ_SI_USBXpressDev::ReadMsgByte;
        break;
    case ConsoleDataType::Decoded:
        length = &KZ_SI_USBXpressDev::DecodedLength;
        read = &KZ_SI_USBXpressDev::ReadDecodedByte;
        break;
    default:
        return;
    }

    const int waiting = qMin<int>((m_pUsbDev->*length)(), ChunkSize - 1);
    if (DataType == ConsoleDataType::Received)
        LogStatus("ZelvanFirmwareLoader::SLOT_newDataAvailable", "CALL %d", waiting);

    // A take fails only when another reader emptied the ring meanwhile; the chunk then ends there,
    // so only bytes that were really taken reach the console.
    quint8 chunk[ChunkSize];
    int taken = 0;
    while (taken < waiting && (m_pUsbDev->*read)(&chunk[taken]) == 1)
        ++taken;
    if (taken == 0)
        return;

    QMutexLocker lock(&m_ConsoleMutex);
    QByteArray &buffer = DataType == ConsoleDataType::Messages ? m_MessageBuffer : m_DebugOutputBuffer;
    buffer.append(reinterpret_cast<const char *>(chunk), taken);
}

void ZelvanFirmwareLoader::SLOT_PrintConsole()
{
    const quint8 waiting = m_BoardOutputWaiting.exchange(0, std::memory_order_relaxed);
    if (waiting & (1u << ConsoleDataType::Received)) {
        SLOT_newDataAvailable(ConsoleDataType::Received);
        // What a full chunk left behind is taken on the next tick, also when nothing new comes.
        if (m_pUsbDev->RxLength() > 0)
            m_BoardOutputWaiting.fetch_or(1u << ConsoleDataType::Received, std::memory_order_relaxed);
    }
    if (waiting & (1u << ConsoleDataType::Decoded)) {
        SLOT_newDataAvailable(ConsoleDataType::Decoded);
        if (m_pUsbDev->DecodedLength() > 0)
            m_BoardOutputWaiting.fetch_or(1u << ConsoleDataType::Decoded, std::memory_order_relaxed);
    }

    QByteArray pending;
    {
        QMutexLocker lock(&m_ConsoleMutex);
        pending.swap(m_DebugOutputBuffer);
    }
    // A marker cut by the drain waits for the rest of its bytes, but only while the board keeps sending:
    // at a tick that brings nothing, what was held is shown as it is.
    const bool fresh = !pending.isEmpty();
    pending.prepend(m_CutMarker);
    m_CutMarker.clear();
    if (fresh) {
        const int cut = consoleCutMarkerLength(pending.constData(), pending.size());
        m_CutMarker = pending.right(cut);
        pending.chop(cut);
    }
    if (!pending.isEmpty())
        appendDebugText(pending.constData(), pending.size());

    pending.clear();
    {
        QMutexLocker lock(&m_ConsoleMutex);
        pending.swap(m_MessageBuffer);
    }
    if (!pending.isEmpty())
        insertDebugText(pending.constData(), pending.size());
}

void ZelvanFirmwareLoader::appendDebugText(const char *Text, int Length)
{
    // The console follows the end unless the user has scrolled up. The text edit's own check, whether
    // the last paragraph's bottom is in view, loses its way once the view stands more than two screens
    // above the end (it stops counting there) and never finds back: after the window was held up a while
    // (a Reset), or while the paragraph limit drops the oldest. The scroll bar tells it plainly.
    QScrollBar *bar = ui->m_pTEconsole->verticalScrollBar();
    const bool following = bar->value() >= bar->maximum();
    ui->m_pTEconsole->appendHtml(consoleTextToHtml(Text, Length, ConsoleInsertion::NewParagraph));
    if (following)
        bar->setValue(bar->maximum());
}

void ZelvanFirmwareLoader::insertDebugText(const char *Text, int Length)
{
    const QString html = consoleTextToHtml(Text, Length, ConsoleInsertion::ContinueLast);
    ui->m_pTEconsole->moveCursor(QTextCursor::End);
    ui->m_pTEconsole->textCursor().insertHtml(html);
    ui->m_pTEconsole->moveCursor(QTextCursor::End);
    // A message brings the end into view; the cursor's line alone may stand one line short of the
    // bottom, which would count as scrolled up for the board's output that follows.
    ui->m_pTEconsole->verticalScrollBar()->setValue(ui->m_pTEconsole->verticalScrollBar()->maximum());
}

void ZelvanFirmwareLoader::appendMessage(const QString &Message)
{
    const std::string bytes = Message.toStdString();
    QMutexLocker lock(&m_ConsoleMutex);
    m_MessageBuffer.append(bytes.data(), int(bytes.size()));
}

void ZelvanFirmwareLoader::on_m_clear_clicked()
{
    ui->m_pTEconsole->clear();
}
