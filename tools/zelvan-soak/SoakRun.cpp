// The soak run of the device worker and the virtual bridge.
#include "tools/zelvan-soak/SoakRun.h"

#include "sim/VirtualDevice.h"
#include "usb/KZ_SI_USBXpressDev.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

namespace {

// A connection on a dead handle seen at two checks in a row is kept open. The loop refreshes the list
// about once a second, a few seconds apart on a busy machine; a worker that has not counted the devices
// over several checks is stuck.
constexpr int ProgressCheckMs = 5000;
constexpr int StalledChecks = 3;
// Room for the update under way to end (the built-in firmware takes about 12 s in real time).
constexpr int SettleMs = 60000;
// The first bytes of an image tell which update wrote it.
constexpr int ImageKeyLength = 64;

QByteArray imageKey(const QByteArray &flash)
{
    return flash.left(ImageKeyLength);
}

bool isErased(const QByteArray &flash)
{
    return imageKey(flash) == QByteArray(ImageKeyLength, char(0xFF));
}

// The serial number in a row of the device list, "Description [0xSerialNumber]".
QString serialOfRow(const QString &row)
{
    const int at = row.lastIndexOf(QLatin1String(" [0x"));
    return at < 0 ? QString() : row.mid(at + 4).chopped(1);
}

} // namespace

SoakRun::SoakRun(const SoakOptions &options)
    : m_Options(options), m_Random(options.seed), m_Bridge(VirtualBridge::TimeMode::RealTime),
      m_Library(m_Bridge), m_Firmware(options.seed)
{
    for (int i = 0; i < qMax(1, options.boards); ++i) {
        VirtualBoard board = m_Bridge.addBoard(QStringLiteral("ZS%1").arg(i + 1, 6, 10, QLatin1Char('0')),
                                               QStringLiteral("Soak board %1").arg(i + 1));
        board.setDebugIntervalMs(20 + 30 * i);
        board.setFlood(i == 0);
        m_InitialFlash.insert(board.serialNumber(), board.flash());
    }
    m_Worker = std::make_unique<KZ_SI_USBXpressDev>(m_Library);
    connect(m_Worker.get(), &KZ_SI_USBXpressDev::SIGNAL_newDataAvailable, this, &SoakRun::drain);
    connect(
        m_Worker.get(), &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish, this,
        [this](qint8 result) { finished(result); }, Qt::DirectConnection);
}

SoakRun::~SoakRun() = default;

void SoakRun::problem(const QString &text)
{
    // A fault seen at every check is reported once.
    QMutexLocker lock(&m_Lock);
    if (!m_Report.problems.contains(text))
        m_Report.problems.append(text);
}

void SoakRun::drain(quint8 dataType)
{
    quint16 (KZ_SI_USBXpressDev::*length)() = &KZ_SI_USBXpressDev::RxLength;
    qint8 (KZ_SI_USBXpressDev::*read)(quint8 *) = &KZ_SI_USBXpressDev::ReadRxByte;
    if (dataType == 1) {
        length = &KZ_SI_USBXpressDev::MsgLength;
        read = &KZ_SI_USBXpressDev::ReadMsgByte;
    } else if (dataType == 2) {
        length = &KZ_SI_USBXpressDev::DecodedLength;
        read = &KZ_SI_USBXpressDev::ReadDecodedByte;
    }
    const int waiting = (m_Worker.get()->*length)();
    for (int i = 0; i < waiting; ++i) {
        quint8 byte = 0;
        if ((m_Worker.get()->*read)(&byte) != 1) {
            problem(QStringLiteral("ring %1 handed out %2 of %3 promised bytes")
                        .arg(dataType)
                        .arg(i)
                        .arg(waiting));
            return;
        }
    }
    if (dataType == 0) {
        QMutexLocker lock(&m_Lock);
        m_Report.bytesReceived += waiting;
    }
}

QStringList SoakRun::openBoards() const
{
    QStringList open;
    for (const VirtualBoard &board : m_Bridge.boards()) {
        if (board.isOpenByHost())
            open.append(board.serialNumber());
    }
    return open;
}

void SoakRun::changePlugs()
{
    const int kind = m_Random.bounded(8);
    const int pick = m_Random.bounded(m_Options.boards);
    int changes = 0;
    m_Bridge.withAllDevices([&](const QVector<VirtualDevice *> &devices, qint64 nowNs) {
        VirtualDevice *device = devices.at(pick % devices.size());
        if (kind == 0) {
            // Several at once, as a hub that loses power.
            for (VirtualDevice *each : devices) {
                if (each->isPlugged())
                    each->unplug();
                else
                    each->plug(nowNs);
                ++changes;
            }
        } else if (kind == 1 && device->isPlugged()) {
            // Out and back in before any refresh can see it gone: its handle is dead.
            device->unplug();
            device->plug(nowNs);
            changes += 2;
        } else {
            if (device->isPlugged())
                device->unplug();
            else
                device->plug(nowNs);
            ++changes;
        }
    });
    QMutexLocker lock(&m_Lock);
    m_Report.plugChanges += changes;
}

void SoakRun::connectRow()
{
    const QStringList rows = m_Worker->getDeviceList();
    if (m_Worker->isOpen() || rows.isEmpty())
        return;
    const int row = int(m_Random.bounded(rows.size()));
    if (m_Worker->openDevice(quint16(row)) != 1)
        return;
    {
        QMutexLocker lock(&m_Lock);
        ++m_Report.connections;
    }
    ++m_Connection;
    m_ChosenSerial = serialOfRow(rows.at(row));
    // A refresh between the two list readings may have given the row to another board; otherwise the
    // open must have reached the board the row shows. Nothing else plugs boards meanwhile.
    if (m_Worker->getDeviceList() == rows && openBoards() != QStringList{m_ChosenSerial})
        problem(QStringLiteral("row %1 (%2) chosen, but the open reached %3")
                    .arg(row)
                    .arg(m_ChosenSerial, openBoards().join(QLatin1Char(','))));
}

void SoakRun::startUpdate()
{
    const SoakFirmware::File file = m_Firmware.next();
    if (file.image.isEmpty()) {
        problem(QStringLiteral("cannot write the firmware file %1").arg(file.path));
        return;
    }
    Update update;
    update.target = m_Worker->isOpen() ? m_ChosenSerial : QString();
    update.image = file.image;
    if (!update.target.isEmpty())
        m_AllowedImages[update.target].insert(imageKey(file.image));
    {
        QMutexLocker lock(&m_Lock);
        update.number = ++m_Report.updateStarts;
        // Queued before the start: the worker's thread may end the update before the start returns.
        m_Outstanding.append(update);
        m_InStart = true;
        m_FinishesInStart = 0;
    }
    m_Worker->SLOT_StartFirmwareUpdate(file.path);
    QMutexLocker lock(&m_Lock);
    m_InStart = false;
}

void SoakRun::finished(qint8 result)
{
    const bool fromWorker = QThread::currentThread() == m_Worker.get();
    Update update;
    QString misrouted;
    {
        QMutexLocker lock(&m_Lock);
        ++m_Report.updateFinishes;
        if (!fromWorker && !m_InStart) {
            misrouted =
                QStringLiteral("a finish (%1) outside any start and outside the worker's loop").arg(result);
        } else if (m_Outstanding.isEmpty()) {
            misrouted = QStringLiteral("a finish (%1) that belongs to no start").arg(result);
        } else if (!fromWorker) {
            // A start refused at once: it is the last one queued.
            update = m_Outstanding.takeLast();
            if (++m_FinishesInStart > 1)
                misrouted = QStringLiteral("update %1 got more than one finish").arg(update.number);
            else if (result != -1)
                misrouted =
                    QStringLiteral("update %1 was refused with result %2").arg(update.number).arg(result);
        } else {
            update = m_Outstanding.takeFirst();
        }
        if (misrouted.isEmpty() && result == 1)
            ++m_Report.updatesWritten;
    }
    if (!misrouted.isEmpty()) {
        problem(misrouted);
        return;
    }
    if (result != 1)
        return;
    for (const VirtualBoard &board : m_Bridge.boards()) {
        if (board.serialNumber() == update.target) {
            if (!board.flash().startsWith(update.image))
                problem(QStringLiteral("update %1 finished with 1, but %2 does not hold its image")
                            .arg(update.number)
                            .arg(update.target));
            return;
        }
    }
    problem(QStringLiteral("update %1 finished with 1 with no board open at its start").arg(update.number));
}

void SoakRun::checkConnection(bool final)
{
    const QStringList open = openBoards();
    const bool workerOpen = m_Worker->isOpen();
    if (!open.isEmpty() && open != QStringList{m_ChosenSerial})
        problem(QStringLiteral("%1 open by the host, %2 chosen")
                    .arg(open.join(QLatin1Char(',')), m_ChosenSerial));
    // The worker's connection while its board is not open by the host any more: the board left the
    // bus (and may be back with the old handle dead). Seen at two checks in a row, or after the settling
    // at the end, the worker has kept the dead handle.
    const bool dead = workerOpen && !open.contains(m_ChosenSerial);
    if (dead && (final || m_DeadConnection == m_Connection))
        problem(QStringLiteral("the connection to %1 stays open on a dead handle").arg(m_ChosenSerial));
    m_DeadConnection = dead ? m_Connection : 0;
}

void SoakRun::checkFlashes()
{
    for (const VirtualBoard &board : m_Bridge.boards()) {
        const QString serial = board.serialNumber();
        const QByteArray flash = board.flash();
        if (flash == m_InitialFlash.value(serial))
            continue;
        const bool chosen = m_AllowedImages.contains(serial);
        // An update that was cut off after the erase leaves the flash erased.
        if (chosen && (isErased(flash) || m_AllowedImages.value(serial).contains(imageKey(flash))))
            continue;
        problem(QStringLiteral("%1 holds firmware that no update chosen for it wrote: \"%2\"")
                    .arg(serial, QString::fromLatin1(imageKey(flash).left(27).toPercentEncoding(" "))));
    }
}

void SoakRun::act()
{
    if (!m_Running)
        return;
    {
        QMutexLocker lock(&m_Lock);
        ++m_Report.actions;
    }
    const int choice = m_Random.bounded(100);
    if (choice < 25)
        changePlugs();
    else if (choice < 55)
        connectRow();
    else if (choice < 63 && m_Worker->isOpen())
        m_Worker->closeDev(false);
    else if (choice < 69)
        m_Worker->ResetZelvan();
    else if (choice < 75)
        m_Worker->setTLVMode(m_Random.bounded(2) == 1);
    else if (choice < 93)
        startUpdate();
    else
        m_Worker->openDevice(quint16(m_Random.bounded(0x10000)));
    QTimer::singleShot(int(m_Random.bounded(5, 120)), this, &SoakRun::act);
}

void SoakRun::checkProgress()
{
    const quint64 counts = m_Bridge.callCount(BridgeOperation::GetNumDevices);
    m_ChecksWithoutRefresh = counts == m_LastCountCalls ? m_ChecksWithoutRefresh + 1 : 0;
    if (m_ChecksWithoutRefresh == StalledChecks)
        problem(QStringLiteral("the worker loop did not refresh the device list for %1 ms")
                    .arg(StalledChecks * ProgressCheckMs));
    m_LastCountCalls = counts;
    checkConnection(false);
    checkFlashes();
}

SoakReport SoakRun::run()
{
    QString error;
    if (!m_Firmware.isValid(&error)) {
        problem(error);
        return m_Report;
    }
    QTimer progress;
    connect(&progress, &QTimer::timeout, this, &SoakRun::checkProgress);
    progress.start(ProgressCheckMs);
    m_Running = true;
    QTimer::singleShot(0, this, &SoakRun::act);

    QEventLoop loop;
    QTimer::singleShot(m_Options.durationSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    m_Running = false;
    progress.stop();
    finish();
    QMutexLocker lock(&m_Lock);
    return m_Report;
}

void SoakRun::finish()
{
    // Queued actions find the run over. The boards stay as they are: the worker must settle on them by
    // itself, its open update ending and its list following the bus through two whole refreshes.
    const auto outstanding = [this] {
        QMutexLocker lock(&m_Lock);
        return m_Outstanding.size();
    };
    QDeadlineTimer settle(SettleMs);
    while (!settle.hasExpired() && outstanding() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const quint64 refreshed = m_Bridge.callCount(BridgeOperation::GetNumDevices) + 3;
    while (!settle.hasExpired() && m_Bridge.callCount(BridgeOperation::GetNumDevices) < refreshed)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();

    if (outstanding() > 0)
        problem(QStringLiteral("%1 update starts got no finish").arg(outstanding()));
    checkConnection(true);
    checkFlashes();
    QStringList listed;
    for (const QString &row : m_Worker->getDeviceList())
        listed.append(serialOfRow(row));
    QStringList plugged;
    for (const VirtualBoard &board : m_Bridge.boards()) {
        if (board.isPlugged())
            plugged.append(board.serialNumber());
    }
    listed.sort();
    plugged.sort();
    if (listed != plugged)
        problem(QStringLiteral("the list shows %1 while %2 are plugged")
                    .arg(listed.join(QLatin1Char(',')), plugged.join(QLatin1Char(','))));
    {
        QMutexLocker lock(&m_Lock);
        if (m_Report.connections > 0 && m_Report.bytesReceived == 0)
            m_Report.problems.append(
                QStringLiteral("nothing was received over %1 connections").arg(m_Report.connections));
    }
    m_Worker.reset();
}
