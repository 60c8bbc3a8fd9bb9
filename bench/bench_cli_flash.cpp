// zelvan-bench-cli-flash: writes the built-in firmware in real time through zelvan-cli's flash code
// (one device worker per board) into one virtual board, then into 32 and into 127 (a full USB bus) at
// once, and sets each elapsed time against the one board's, with the CPU time each board cost; then once
// more into one board with the read-back verification, whose added time is set against the wire time of
// the read-back. Other board counts may be named on the command line (for a shorter profiling run).
#include "bench/BuiltInHex.h"
#include "bench/ImageOfHexFile.h"
#include "platform/ProcessCpu.h"
#include "firmware/BootloaderProtocol.h"
#include "sim/Stm32Flash.h"
#include "sim/VirtualBridge.h"
#include "tools/zelvan-cli/FlashRun.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

// 115200 baud, 8 data bits, even parity, 1 stop bit: 11 bits a byte on the wire.
constexpr double SecondsPerByte = 11.0 / Bridge::BoardBaudRate;
// The read-back against its wire time.
constexpr double GoalRatio = 1.05;
// Many boards at once against one: a full bus, and a quarter of it.
constexpr int FullBus = 127;
constexpr double FullBusGoalRatio = 1.10;
constexpr int QuarterBus = 32;
constexpr double QuarterBusGoalRatio = 1.03;
// CPU seconds a board may cost at a quarter bus for the built-in image.
constexpr double QuarterBusGoalCpuS = 0.07;

struct Measured
{
    double elapsedS = 0;
    double cpuS = 0;
    bool written = false;
};

// One run of the CLI's flash code on fresh boards of a real-time virtual bridge.
Measured flashBoards(int boards, const QString &hexPath, const QByteArray &image, bool verify)
{
    VirtualBridge bridge(VirtualBridge::TimeMode::RealTime);
    SerialisedBridge library(bridge);
    QStringList serialNumbers;
    for (int i = 1; i <= boards; ++i) {
        serialNumbers.append(QStringLiteral("ZVBENCH%1").arg(i));
        bridge.addBoard(serialNumbers.last(), QStringLiteral("Zelvan Mini"));
    }
    BoardFlash::Plan plan;
    plan.hexPath = hexPath;
    plan.imageBytes = image.size();
    plan.verify = verify;
    FlashRun run(library, serialNumbers, plan);

    Measured measured;
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    run.run();
    measured.elapsedS = double(clock.nsecsElapsed()) / 1e9;
    measured.cpuS = processCpuSeconds() - cpuBefore;
    const QByteArray flash = image + QByteArray(Stm32Flash::Size - image.size(), char(0xFF));
    measured.written = run.exitCode() == 0;
    for (const VirtualBoard &board : bridge.boards())
        measured.written = measured.written && board.flash() == flash;
    return measured;
}

// Bytes of the read-back without retries: per block Read Memory, address and length out; three ACKs
// and the block's bytes back.
qint64 readBackBytes(qint64 imageSize)
{
    qint64 bytes = 0;
    for (qint64 offset = 0; offset < imageSize; offset += BootloaderProtocol::BlockSize)
        bytes += 2 + 5 + 2 + 3 + qMin<qint64>(BootloaderProtocol::BlockSize, imageSize - offset);
    return bytes;
}

int fail(const QString &text)
{
    QTextStream(stderr) << "zelvan-bench-cli-flash: " << text << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QTextStream out(stdout);
    out.setRealNumberNotation(QTextStream::FixedNotation);

    QTemporaryDir folder;
    QString error;
    const QString hexPath = writeBuiltInHex(folder, &error);
    if (hexPath.isEmpty())
        return fail(error);
    const QByteArray image = imageOfHexFile(hexPath, &error);
    if (image.isEmpty())
        return fail(error);
    out << "zelvan-bench-cli-flash: " << image.size()
        << " bytes into virtual boards in real time, each board by "
        << "its own device worker ..." << Qt::endl;

    QList<int> counts{QuarterBus, FullBus};
    const QStringList arguments = app.arguments().mid(1);
    if (!arguments.isEmpty()) {
        counts.clear();
        for (const QString &argument : arguments) {
            bool valid = false;
            const int count = argument.toInt(&valid);
            if (!valid || count < 2 || count > FullBus)
                return fail(QStringLiteral("board counts from 2 to %1 are taken, not \"%2\"")
                                .arg(FullBus)
                                .arg(argument));
            counts.append(count);
        }
    }

    const Measured one = flashBoards(1, hexPath, image, false);
    if (!one.written)
        return fail(QStringLiteral("a board does not hold the image after its run"));
    out.setRealNumberPrecision(2);
    out << "1 board:                    " << one.elapsedS << " s, CPU " << one.cpuS << " s" << Qt::endl;
    for (const int count : qAsConst(counts)) {
        const Measured many = flashBoards(count, hexPath, image, false);
        if (!many.written)
            return fail(QStringLiteral("a board does not hold the image after its run"));
        const QString boards = QStringLiteral("%1 boards").arg(count);
        out << (boards + QStringLiteral(" at once:")).leftJustified(28) << many.elapsedS << " s, CPU "
            << many.cpuS << " s (" << many.cpuS / count << " s a board";
        if (count == QuarterBus)
            out << ", goal at most " << QuarterBusGoalCpuS;
        out << ")\n";
        out << (boards + QStringLiteral(" / 1 board:")).leftJustified(28) << many.elapsedS / one.elapsedS;
        if (count == FullBus || count == QuarterBus)
            out << " (goal at most " << (count == FullBus ? FullBusGoalRatio : QuarterBusGoalRatio) << ")";
        out << Qt::endl;
    }
    const Measured verified = flashBoards(1, hexPath, image, true);
    if (!verified.written)
        return fail(QStringLiteral("a board does not hold the image after its run"));

    const double readBackWire = double(readBackBytes(image.size())) * SecondsPerByte;
    out << "1 board with --verify:      " << verified.elapsedS << " s, " << verified.elapsedS - one.elapsedS
        << " s more\n";
    out << "read-back wire-time bound:  " << readBackWire << " s (" << readBackBytes(image.size())
        << " bytes at 115200 baud 8E1)\n";
    out << "added time / bound:         " << (verified.elapsedS - one.elapsedS) / readBackWire
        << " (goal at most " << GoalRatio << ")\n";
    return 0;
}
