// zelvan-bench-console: a virtual board sends without pause at 115200 baud, in serial mode and then in TLV
// mode, through the device worker into the main window's console (offscreen); measures whether every byte
// is shown, the CPU time it costs and how late the console shows what the board sent.
#include "app/ZelvanFirmwareLoader.h"
#include "platform/ProcessCpu.h"
#include "debugdata/TlvProtocol.h"
#include "sim/DemoFirmware.h"
#include "sim/FirmwareProgram.h"
#include "sim/TlvFrameEncoder.h"
#include "sim/UartFormat.h"
#include "sim/VirtualBridge.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <functional>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int DefaultSeconds = 30;
constexpr int MaxSeconds = 3600;
constexpr int ListWaitMs = 15000;
constexpr int ConnectWaitMs = 10000;
// After the flood stops: the last line leaves the wire, then the console shows it within a tick or two.
constexpr int DrainWaitMs = 10000;
constexpr qint64 WireSettleNs = 200'000'000;
// No debug line of the demo firmware may fall into the measurement.
constexpr int QuietIntervalMs = 24 * 3600 * 1000;
// Unstuffed bytes of a text line's frame before its text: head, data length, item tag, value length.
constexpr int TlvTextOffset = TLV_FRAME_HEADER_SIZE + TLV_ITEM_HEADER_SIZE;
constexpr double BytesPerMB = 1e6;

const UartFormat FirmwareLine{Bridge::BoardBaudRate, Bridge::LineControl8N1};

// The loader's diagnostic log (a line per read of the ring, among others) is composed as in the program
// but not written out, so that the speed of the terminal does not enter the figures.
void dropDiagnosticLog(QtMsgType, const QMessageLogContext &, const QString &) {}

int fail(const QString &text, int code = ExitFailed)
{
    QTextStream(stderr) << "zelvan-bench-console: " << text << '\n';
    return code;
}

// Runs the event loop, as the program does, until the condition holds; false when the time ran out first.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    constexpr int PollMs = 10;
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(PollMs);
    if (!condition())
        loop.exec();
    return condition();
}

bool isBlank(QChar c)
{
    // HTML shows a carriage return as a space and may fold spaces; a line feed becomes a line separator,
    // and each chunk of debug output a paragraph of its own.
    return c == QLatin1Char(' ') || c == QLatin1Char('\r') || c == QLatin1Char('\n') ||
           c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

QString withoutBlanks(const QString &text)
{
    QString visible;
    visible.reserve(text.size());
    for (QChar c : text) {
        if (!isBlank(c))
            visible += c;
    }
    return visible;
}

// A paragraph the console gained, when it gained it, by its visible characters.
struct Paragraph
{
    qint64 shownNs;
    QString visible;
};

// What the board sent from the start of the flood: its text, and when each text byte left the board
// (the start of its frame on the wire).
struct SentText
{
    QByteArray text;
    QVector<qint64> leftNs;
    qint64 wireBytes = 0;
    int lines = 0;
};

// The number of the first flood line in the board's output.
bool firstLineNumber(const QByteArray &wire, quint32 *number)
{
    const int at = wire.indexOf("flood ");
    bool valid = false;
    if (at >= 0)
        *number = wire.mid(at + 6, 10).toUInt(&valid);
    return valid;
}

// Wire offset, within a stuffed frame, of the byte that stands at `unstuffed` once the frame is unstuffed.
int stuffedOffset(const QByteArray &frame, int unstuffed)
{
    int offset = 0;
    for (int index = 0; index < unstuffed && offset < frame.size(); ++index)
        offset += offset > 0 && quint8(frame.at(offset)) == TLV_ESCAPE ? 2 : 1;
    return offset;
}

// Rebuilds, line by line, what the board put on the wire since floodStartNs; false when the wire holds
// anything but flood lines.
bool sentText(const QByteArray &wire, bool tlv, qint64 floodStartNs, SentText *sent)
{
    quint32 number = 0;
    if (!firstLineNumber(wire, &number))
        return false;
    int at = 0;
    while (at < wire.size()) {
        const QByteArray line = FirmwareProgram::floodLine(number++);
        const QByteArray onWire = tlv ? TlvFrameEncoder::encodeTextLine(line) : line;
        if (wire.mid(at, onWire.size()) != onWire)
            return false;
        for (int i = 0; i < line.size(); ++i) {
            const int offset = tlv ? stuffedOffset(onWire, TlvTextOffset + i) : i;
            sent->leftNs.append(floodStartNs + FirmwareLine.wireTimeNs(at + offset));
        }
        sent->text += line;
        at += onWire.size();
        ++sent->lines;
    }
    sent->wireBytes = wire.size();
    return true;
}

struct Figures
{
    qint64 sentBytes = 0;
    qint64 wireBytes = 0;
    int lines = 0;
    qint64 shownBytes = 0;
    int paragraphs = 0;
    double cpuSeconds = 0;
    double elapsedSeconds = 0;
    double largestDelayMs = 0;
    double medianDelayMs = 0;
};

// Walks the paragraphs over the sent text: every visible character must be the next one the board sent.
// A paragraph is late by the time since its first byte left the board (the first after the previous
// paragraph's last).
QString compare(const SentText &sent, const QVector<Paragraph> &paragraphs, Figures *figures)
{
    QString visibleSent;
    QVector<int> byteOf; // index in sent.text of each visible character
    for (int i = 0; i < sent.text.size(); ++i) {
        if (!isBlank(QLatin1Char(sent.text.at(i)))) {
            visibleSent += QLatin1Char(sent.text.at(i));
            byteOf.append(i);
        }
    }
    int matched = 0;
    int firstByte = 0;
    QVector<double> delaysMs;
    for (const Paragraph &paragraph : paragraphs) {
        if (paragraph.visible.isEmpty())
            continue;
        if (visibleSent.midRef(matched, paragraph.visible.size()) != paragraph.visible)
            return QStringLiteral("paragraph %1 differs from what the board sent after byte %2")
                .arg(figures->paragraphs + 1)
                .arg(firstByte);
        ++figures->paragraphs;
        const double delayMs = double(paragraph.shownNs - sent.leftNs.at(firstByte)) / 1e6;
        delaysMs.append(delayMs);
        matched += paragraph.visible.size();
        firstByte = byteOf.at(matched - 1) + 1;
    }
    if (!delaysMs.isEmpty()) {
        std::sort(delaysMs.begin(), delaysMs.end());
        figures->largestDelayMs = delaysMs.last();
        figures->medianDelayMs = delaysMs.at(delaysMs.size() / 2);
    }
    // The flood ends with a whole line, so only a shortfall leaves line ends unshown.
    figures->shownBytes = matched == visibleSent.size() ? sent.text.size() : firstByte;
    return QString();
}

// One run: a fresh window connects to a fresh board, then the board floods for `seconds`.
QString runMode(bool tlv, int seconds, Figures *figures)
{
    // The window's settings and its shared-memory key files stay in a folder of this run, so that
    // neither a running loader, nor the user's settings, nor the run before count here.
    QTemporaryDir home;
    if (!home.isValid())
        return QStringLiteral("no temporary folder");
    const QByteArray homePath = QFile::encodeName(home.path());
    for (const char *variable : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        qputenv(variable, homePath);

    VirtualBridge bridge(VirtualBridge::TimeMode::RealTime);
    SerialisedBridge library(bridge);
    VirtualBoard board = bridge.addBoard(QStringLiteral("ZVBENCH1"), QStringLiteral("Zelvan Mini"),
                                         demoFirmwareImage(), false);
    board.setDebugIntervalMs(QuietIntervalMs);
    board.setTlvOutput(tlv);
    board.plug();

    ZelvanFirmwareLoader window(nullptr, library);
    window.show();
    auto *console = window.findChild<QPlainTextEdit *>(QStringLiteral("m_pTEconsole"));
    auto *list = window.findChild<QListWidget *>(QStringLiteral("m_ListDev"));
    auto *connectButton = window.findChild<QAbstractButton *>(QStringLiteral("m_pBConnect"));
    auto *tlvMode = window.findChild<QAbstractButton *>(QStringLiteral("m_rB_TLVMode"));
    if (!console || !list || !connectButton || !tlvMode)
        return QStringLiteral("the window lacks its console, device list or buttons");
    // The mode buttons stand on the page the layout keeps disabled; their signal switches all the same.
    if (tlv)
        emit tlvMode->clicked(true);
    if (!waitFor([list] { return list->count() > 0; }, ListWaitMs))
        return QStringLiteral("the window lists no board");
    list->setCurrentRow(0);
    connectButton->click();
    const QString banner = QString::fromLatin1(DemoFirmwareIdentification);
    if (!waitFor([console, &banner] { return console->toPlainText().contains(banner); }, ConnectWaitMs))
        return QStringLiteral("the console does not show the board's banner");

    QVector<Paragraph> paragraphs;
    int visibleShown = 0;
    QTextDocument *document = console->document();
    QObject::connect(document, &QTextDocument::contentsChange, document, [&](int from, int, int added) {
        if (added <= 0)
            return;
        QTextCursor cursor(document);
        cursor.setPosition(from);
        cursor.setPosition(qMin(from + added, document->characterCount() - 1), QTextCursor::KeepAnchor);
        const QString visible = withoutBlanks(cursor.selectedText());
        paragraphs.append({bridge.nowNs(), visible});
        visibleShown += visible.size();
    });

    board.setTranscriptEnabled(true);
    const double cpuBefore = processCpuSeconds();
    const qint64 floodStartNs = bridge.nowNs();
    board.setFlood(true);
    const qint64 floodEndNs = floodStartNs + qint64(seconds) * 1'000'000'000;
    waitFor([&bridge, floodEndNs] { return bridge.nowNs() >= floodEndNs; }, (seconds + 60) * 1000);
    board.setFlood(false);
    const qint64 settledNs = bridge.nowNs() + WireSettleNs;
    waitFor([&bridge, settledNs] { return bridge.nowNs() >= settledNs; }, DrainWaitMs);

    SentText sent;
    if (!sentText(board.transcript(), tlv, floodStartNs, &sent))
        return QStringLiteral("the board's output is not the flood it should have sent");
    const int visibleSent = withoutBlanks(QString::fromLatin1(sent.text)).size();
    waitFor([&visibleShown, visibleSent] { return visibleShown >= visibleSent; }, DrainWaitMs);
    figures->cpuSeconds = processCpuSeconds() - cpuBefore;
    figures->elapsedSeconds = double(bridge.nowNs() - floodStartNs) / 1e9;
    QObject::disconnect(document, &QTextDocument::contentsChange, document, nullptr);
    if (board.droppedBytes() > 0)
        return QStringLiteral("the bridge dropped %1 bytes").arg(board.droppedBytes());

    figures->sentBytes = sent.text.size();
    figures->wireBytes = sent.wireBytes;
    figures->lines = sent.lines;
    return compare(sent, paragraphs, figures);
}

void print(QTextStream &out, const char *mode, bool tlv, const Figures &figures)
{
    out << mode << ":\n";
    out << "  bytes sent:     " << figures.sentBytes << " (" << figures.lines << " lines";
    if (tlv)
        out << ", " << figures.wireBytes << " bytes on the wire in TLV frames";
    out << ")\n";
    out << "  bytes shown:    " << figures.shownBytes << " in " << figures.paragraphs << " paragraphs\n";
    out.setRealNumberPrecision(2);
    out << "  CPU time:       " << figures.cpuSeconds / (double(figures.shownBytes) / BytesPerMB)
        << " s per MB shown (" << figures.cpuSeconds << " s in " << figures.elapsedSeconds << " s)\n";
    out.setRealNumberPrecision(1);
    out << "  largest delay:  " << figures.largestDelayMs
        << " ms from a byte leaving the board to its paragraph being shown (median " << figures.medianDelayMs
        << " ms)" << Qt::endl;
}

} // namespace

int main(int argc, char *argv[])
{
    // The window is not shown on a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtime;
    if (!runtime.isValid())
        return fail(QStringLiteral("no temporary folder"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Floods the window's console from a virtual board, in serial and in TLV mode."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"),
        QStringLiteral("Flood for <n> seconds per mode (default %1).").arg(DefaultSeconds),
        QStringLiteral("n"), QString::number(DefaultSeconds));
    parser.addOption(secondsOption);
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText(), ExitUsage);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("no arguments are taken, only options"), ExitUsage);
    bool valid = false;
    const int seconds = parser.value(secondsOption).toInt(&valid);
    if (!valid || seconds < 1 || seconds > MaxSeconds)
        return fail(QStringLiteral("--seconds takes a whole number from 1 to %1").arg(MaxSeconds), ExitUsage);

    qInstallMessageHandler(dropDiagnosticLog);
    QTextStream out(stdout);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out << "zelvan-bench-console: a virtual board floods the window's console (offscreen), " << seconds
        << " s per mode ..." << Qt::endl;
    bool allShown = true;
    for (const bool tlv : {false, true}) {
        Figures figures;
        const QString error = runMode(tlv, seconds, &figures);
        if (!error.isEmpty())
            return fail(QStringLiteral("%1 mode: %2").arg(tlv ? "TLV" : "serial", error));
        print(out, tlv ? "TLV mode" : "serial mode", tlv, figures);
        allShown = allShown && figures.shownBytes == figures.sentBytes;
    }
    if (!allShown)
        return fail(QStringLiteral("the console did not show every byte the board sent"));
    return 0;
}
