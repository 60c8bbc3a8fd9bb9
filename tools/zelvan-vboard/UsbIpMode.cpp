// The USB/IP mode of zelvan-vboard: attaching, the control FIFO, the host-bytes files.
#include "tools/zelvan-vboard/UsbIpMode.h"

#include "backends/EnvironmentBoards.h"
#include "sim/VirtualStm32.h"
#include "usbip/UsbIpConnection.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the boards sit as the kernel's devid names them: bus 1, addresses from 2 on.
constexpr quint32 DevidBus = 1;
// A board's address is its id plus this, so board id 3 on bus 1 becomes devid (1 << 16) | 5 =
// 0x10005.
constexpr quint32 FirstAddress = 2;
// Size of one read from the control FIFO; readControl loops, so longer input takes several reads.
constexpr int ControlChunk = 4096;
// A control line longer than this is no command.
constexpr int ControlLineLimit = 4096;

// Qt::endl also flushes, so each status line reaches a reader of stdout at once.
void say(const QString &line)
{
    QTextStream(stdout) << line << Qt::endl;
}

void complain(const QString &line)
{
    QTextStream(stderr) << "zelvan-vboard: " << line << Qt::endl;
}

// Unpowered, and any value the switch does not list, falls through to "off".
const char *modeName(VirtualStm32::RunState state)
{
    switch (state) {
    case VirtualStm32::RunState::Firmware:
        return "firmware";
    case VirtualStm32::RunState::SystemBootloader:
        return "bootloader";
    case VirtualStm32::RunState::HeldInReset:
        return "reset";
    case VirtualStm32::RunState::Unpowered:
        break;
    }
    return "off";
}

} // namespace

// Only stores the paths; the FIFO, the boards and the attachments are made in start().
UsbIpMode::UsbIpMode(const QString &controlPath, const QString &hostBytesDir, QObject *parent)
    : QObject(parent), m_ControlPath(controlPath), m_HostBytesDir(hostBytesDir)
{
}

// Detaches every attached board before closing the FIFO descriptor; the notifier is a child of
// this object and goes with it.
UsbIpMode::~UsbIpMode()
{
    stop();
    if (m_Control >= 0)
        ::close(m_Control);
}

// An existing control path is reused and a missing one made with mode 0600; opening it O_RDWR
// keeps a writer end held by this process, so the open does not wait for a writer and the FIFO
// stays open between clients, and O_NONBLOCK lets readControl drain it without blocking.
bool UsbIpMode::start(QString *error)
{
    if (!m_Vhci.usable(error))
        return false;
    if (!m_ControlPath.isEmpty()) {
        const QByteArray path = QFile::encodeName(m_ControlPath);
        struct stat info
        {
        };
        if (::stat(path.constData(), &info) != 0 && ::mkfifo(path.constData(), 0600) != 0) {
            *error = QStringLiteral("--control: cannot make the FIFO %1: %2")
                         .arg(m_ControlPath, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        m_Control = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // The fstat check rejects a path that existed but is a regular file or anything else not a
        // FIFO.
        if (m_Control < 0 || ::fstat(m_Control, &info) != 0 || !S_ISFIFO(info.st_mode)) {
            *error = QStringLiteral("--control: %1 is no FIFO this user can open").arg(m_ControlPath);
            return false;
        }
        m_ControlNotifier = new QSocketNotifier(m_Control, QSocketNotifier::Read, this);
        connect(m_ControlNotifier, &QSocketNotifier::activated, this, &UsbIpMode::readControl);
    }
    // As the usb-sim back end builds its boards: the same variables, the same setup.
    m_Boards = std::make_shared<VirtualBridge>(VirtualBridge::TimeMode::RealTime);
    plugEnvironmentBoards(*m_Boards);
    m_Bus = std::make_unique<SimulatedUsbBus>(m_Boards);
    // A snapshot of the boards at start, searched by boardOf; if any board fails to attach, stop()
    // detaches the ones already attached and start fails.
    m_BoardList = m_Boards->boards();
    for (const VirtualBoard &board : qAsConst(m_BoardList)) {
        if (!attach(board, error)) {
            stop();
            return false;
        }
    }
    return true;
}

// One end of a socket pair goes to the kernel's vhci port, the other is served by a
// UsbIpConnection against the simulated bus for this board id.
bool UsbIpMode::attach(const VirtualBoard &board, QString *error)
{
    const int port = m_Vhci.freePort(error);
    if (port < 0)
        return false;
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        *error = QStringLiteral("no socketpair: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const quint32 devid = DevidBus << 16 | (FirstAddress + quint32(board.id()));
    const bool attached = m_Vhci.attach(port, sockets[0], devid, error);
    // The kernel holds its own reference to its end.
    ::close(sockets[0]);
    if (!attached) {
        ::close(sockets[1]);
        return false;
    }
    // operator[] creates the entry keyed by board id; its presence is what plug and unplug test.
    Attached &entry = m_Attached[board.id()];
    entry.port = port;
    entry.connection = new UsbIpConnection(*m_Bus, board.id(), sockets[1], this);
    const QString serialNumber = board.serialNumber();
    // A file that cannot be opened is only reported: the board stays attached, and its bytes are
    // dropped by the check in the lambda below.
    if (!m_HostBytesDir.isEmpty()) {
        entry.hostBytes =
            std::make_unique<QFile>(QDir(m_HostBytesDir).filePath(serialNumber + QStringLiteral(".out")));
        if (!entry.hostBytes->open(QIODevice::WriteOnly | QIODevice::Append))
            complain(QStringLiteral("--host-bytes: cannot write %1: %2; that board's bytes are not kept")
                         .arg(entry.hostBytes->fileName(), entry.hostBytes->errorString()));
    }
    // The lambda holds its own shared_ptr, so the file lives as long as the connection's signal
    // can still fire, even after detach erases the entry; with no --host-bytes the pointer is null
    // and nothing is written.
    const std::shared_ptr<QFile> file = entry.hostBytes;
    connect(entry.connection, &UsbIpConnection::hostBytes, this, [file](const QByteArray &bytes) {
        if (file && file->isOpen()) {
            file->write(bytes);
            file->flush();
        }
    });
    const int boardId = board.id();
    // Removing the entry on end lets a later "plug SERIAL" attach the board again instead of being
    // refused as plugged in already.
    connect(entry.connection, &UsbIpConnection::ended, this,
            [this, boardId, serialNumber](const QString &reason) {
                // vhci-hcd let go of the device (a detach of its own or an error there), or it broke the
                // protocol.
                complain(
                    QStringLiteral("%1: its USB/IP connection ended%2; \"plug %1\" attaches it again")
                        .arg(serialNumber, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
                detach(boardId);
            });
    say(QStringLiteral("%1 attached to vhci port %2").arg(serialNumber).arg(port));
    return true;
}

// An id not in the map is ignored, so a detach after the connection's end, or a second stop(),
// does nothing; deleteLater is used because this runs from inside the connection's own ended
// signal.
void UsbIpMode::detach(int boardId)
{
    const auto found = m_Attached.find(boardId);
    if (found == m_Attached.end())
        return;
    QString error;
    // A port the kernel has already let go refuses the detach; that is no failure.
    if (found->connection->isOpen() && !m_Vhci.detach(found->port, &error))
        complain(error);
    found->connection->close();
    found->connection->deleteLater();
    m_Attached.erase(found);
}

void UsbIpMode::stop()
{
    // The keys are copied first because detach erases entries from the map being walked.
    const QList<int> attached = m_Attached.keys();
    for (int boardId : attached)
        detach(boardId);
}

// Reads until read returns 0 or fails, as it does with EAGAIN once the non-blocking FIFO is empty,
// then runs each complete line; for example "plug A\nsta" runs "plug A" and keeps "sta" for the
// next notification.
void UsbIpMode::readControl()
{
    char chunk[ControlChunk];
    for (;;) {
        const ssize_t got = ::read(m_Control, chunk, sizeof chunk);
        if (got <= 0)
            break;
        m_ControlInput.append(chunk, int(got));
    }
    for (int end = m_ControlInput.indexOf('\n'); end >= 0; end = m_ControlInput.indexOf('\n')) {
        const QByteArray line = m_ControlInput.left(end);
        m_ControlInput.remove(0, end + 1);
        command(QString::fromUtf8(line).trimmed());
    }
    // Only the unterminated remainder can exceed the limit here, since every complete line has
    // been removed.
    if (m_ControlInput.size() > ControlLineLimit) {
        complain(QStringLiteral("--control: a line of more than %1 bytes is no command; dropped")
                     .arg(ControlLineLimit));
        m_ControlInput.clear();
    }
}

// Linear search by serial number; the pointer refers into m_BoardList and is null for an unknown
// serial.
const VirtualBoard *UsbIpMode::boardOf(const QString &serialNumber) const
{
    for (const VirtualBoard &board : m_BoardList) {
        if (board.serialNumber() == serialNumber)
            return &board;
    }
    return nullptr;
}

void UsbIpMode::command(const QString &line)
{
    if (line.isEmpty())
        return;
    // Runs of spaces count as one separator, so "plug  A" is accepted, but any extra word makes
    // the count other than two and is refused.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.first();
    const bool known =
        verb == QLatin1String("plug") || verb == QLatin1String("unplug") || verb == QLatin1String("state");
    if (!known || words.size() != 2) {
        complain(QStringLiteral("--control: \"%1\" is none of: plug SERIAL, unplug SERIAL, state SERIAL")
                     .arg(line));
        return;
    }
    const VirtualBoard *board = boardOf(words.at(1));
    if (!board) {
        complain(QStringLiteral("--control: no board \"%1\"").arg(words.at(1)));
        return;
    }
    VirtualBoard target = *board;
    if (verb == QLatin1String("state")) {
        say(stateLine(target));
    } else if (verb == QLatin1String("unplug")) {
        if (!m_Attached.contains(target.id())) {
            complain(QStringLiteral("--control: %1 is not plugged in").arg(target.serialNumber()));
            return;
        }
        // The vhci port is detached before the board is unplugged from the simulated bus.
        detach(target.id());
        target.unplug();
        say(QStringLiteral("%1 unplugged").arg(target.serialNumber()));
    } else {
        if (m_Attached.contains(target.id())) {
            complain(QStringLiteral("--control: %1 is plugged in already").arg(target.serialNumber()));
            return;
        }
        target.plug();
        QString error;
        if (!attach(target, &error)) {
            // Undoes the plug when attaching fails, so a board is plugged exactly when it has an
            // entry in m_Attached.
            target.unplug();
            complain(QStringLiteral("%1: %2").arg(target.serialNumber(), error));
        }
    }
}

// Yields a line such as "A mode=firmware rts=1 dtr=0 from-host=12"; rts and dtr come from the
// simulated bus port, and from-host is 0 for a board not attached.
QString UsbIpMode::stateLine(const VirtualBoard &board)
{
    const SimulatedUsbPort port = m_Bus->port(board.id());
    const auto found = m_Attached.constFind(board.id());
    const quint64 fromHost = found == m_Attached.constEnd() ? 0 : found->connection->bytesFromHost();
    return QStringLiteral("%1 mode=%2 rts=%3 dtr=%4 from-host=%5")
        .arg(board.serialNumber(), QLatin1String(modeName(board.chipState())))
        .arg(port.rts ? 1 : 0)
        .arg(port.dtr ? 1 : 0)
        .arg(fromHost);
}
