// zelvan-bench-flash: flashes the built-in firmware, then a gapped image, into a virtual board in real
// time through the device worker and the bootloader state machine, and sets the time each took against
// the wire time of the bytes exchanged. With --bridge it writes into the first board of the back end
// ZELVAN_BRIDGE chooses instead, so that a back end's own path (a library's calls, a system's port) is
// timed against the same floor.
#include "backends/ProcessBridge.h"
#include "bench/BuiltInHex.h"
#include "bench/GappedHex.h"
#include "bench/ImageOfHexFile.h"
#include "firmware/BootloaderProtocol.h"
#include "sim/Stm32Bootloader.h"
#include "sim/Stm32Flash.h"
#include "sim/VirtualBridge.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <atomic>
#include <functional>

namespace {

constexpr int ListWaitMs = 15000;
constexpr int UpdateWaitMs = 300000;
// 115200 baud, 8 data bits, even parity, 1 stop bit: 11 bits a byte on the wire.
constexpr double BitsPerByte = 11.0;
constexpr double BaudRate = Bridge::BoardBaudRate;
// The restart into the bootloader and the one back into the firmware each release RESET after 50 ms and
// then give the chip 50 ms to start, as the boot lines are driven.
constexpr double RestartsSeconds = 2 * (0.050 + 0.050);
// What the update may take beyond the wire, the chip's work and the restarts.
constexpr double GoalRatio = 1.05;

int fail(const QString &text)
{
    QTextStream(stderr) << "zelvan-bench-flash: " << text << '\n';
    return 1;
}

// Handles events until the condition holds; false when the time ran out first.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    return true;
}

// The bytes of one update as the protocol exchanges them without retries: sync, Get ID, global erase,
// then per block that holds data Write Memory's command, address and data frame (whole words), each
// answered by the chip. Blocks of only 0xFF are not sent.
struct ProtocolBytes
{
    qint64 toChip = 0;
    qint64 fromChip = 0;
    int writes = 0;
    int blocks = 0;
    int blocksWritten = 0;
    qint64 bytesProgrammed = 0;
};

ProtocolBytes protocolBytes(const QByteArray &image)
{
    ProtocolBytes bytes;
    bytes.toChip = 1 + 2 + 2 + 2;
    bytes.fromChip = 1 + BootloaderProtocol::GetIdReplyLength + 1 + 1;
    bytes.writes = 4;
    for (int offset = 0; offset < image.size(); offset += BootloaderProtocol::BlockSize) {
        ++bytes.blocks;
        const QByteArray block = image.mid(offset, BootloaderProtocol::BlockSize);
        if (block.count(char(BootloaderProtocol::ErasedByte)) == block.size())
            continue;
        const int multiple = BootloaderProtocol::WriteLengthMultiple;
        const qint64 length = (block.size() + multiple - 1) / multiple * multiple;
        ++bytes.blocksWritten;
        bytes.bytesProgrammed += length;
        bytes.toChip += 2 + 5 + (1 + length + 1);
        bytes.fromChip += 3;
        bytes.writes += 3;
    }
    return bytes;
}

// The bytes the worker wrote to the board, and in how many writes, as the board's call log has them.
void countWrites(const VirtualBoard &board, qint64 *toChip, int *writes)
{
    for (const BridgeCall &call : board.calls()) {
        if (call.operation == BridgeOperation::Write && call.status == Bridge::Success) {
            *toChip += call.first;
            ++*writes;
        }
    }
}

// One update through the library's first board, timed from the start to the finish report; prints its
// figures. With the board at hand (null for a back end's board) its flash and the bytes it was sent are
// checked as well.
int flashOnce(QTextStream &out, const QString &hexPath, const QByteArray &image, BridgeLibrary &library,
              VirtualBoard *board, const QString &boardWords)
{
    KZ_SI_USBXpressDev worker(library);
    if (!waitFor([&worker] { return !worker.getDeviceList().isEmpty(); }, ListWaitMs))
        return fail(QStringLiteral("the worker lists no board"));
    if (worker.openDevice(0) != 1)
        return fail(QStringLiteral("the board does not open"));

    // Taken in the worker thread at the moment it reports the end.
    std::atomic<bool> finished{false};
    qint8 result = 0;
    qint64 elapsedNs = 0;
    QElapsedTimer clock;
    QObject::connect(
        &worker, &KZ_SI_USBXpressDev::SIGNAL_FirmwareWriteFinish, &worker,
        [&](qint8 Result) {
            elapsedNs = clock.nsecsElapsed();
            result = Result;
            finished.store(true, std::memory_order_release);
        },
        Qt::DirectConnection);
    if (board)
        board->clearCalls();
    out << "zelvan-bench-flash: writing " << QFileInfo(hexPath).fileName() << " (" << image.size()
        << " bytes) into " << boardWords << " ..." << Qt::endl;
    clock.start();
    worker.SLOT_StartFirmwareUpdate(hexPath);
    if (!waitFor([&finished] { return finished.load(std::memory_order_acquire); }, UpdateWaitMs))
        return fail(QStringLiteral("no finish within %1 s").arg(UpdateWaitMs / 1000));
    worker.closeDev();
    if (result != 1)
        return fail(QStringLiteral("the update finished with %1").arg(result));
    if (board && board->flash() != image + QByteArray(Stm32Flash::Size - image.size(), char(0xFF)))
        return fail(QStringLiteral("the flash does not hold the image"));

    const ProtocolBytes expected = protocolBytes(image);
    if (board) {
        qint64 toChip = 0;
        int writes = 0;
        countWrites(*board, &toChip, &writes);
        if (toChip != expected.toChip || writes != expected.writes)
            return fail(
                QStringLiteral("the worker sent %1 bytes in %2 writes, the protocol without retries %3 in %4")
                    .arg(toChip)
                    .arg(writes)
                    .arg(expected.toChip)
                    .arg(expected.writes));
    }

    const qint64 exchanged = expected.toChip + expected.fromChip;
    const double elapsed = double(elapsedNs) / 1e9;
    const double wire = double(exchanged) * BitsPerByte / BaudRate;
    const qint64 halfWords = (expected.bytesProgrammed + 1) / 2;
    const double flashWork =
        double(Stm32Bootloader::MassEraseNs + halfWords * Stm32Bootloader::HalfWordProgramNs) / 1e9;
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out << (board ? "result 1, the flash holds the image\n"
                  : "result 1 (the flash and the bytes sent are the back end's, not checked here)\n");
    out << "blocks written:                " << expected.blocksWritten << " of " << expected.blocks
        << " (the others hold only 0xFF)\n";
    out.setRealNumberPrecision(3);
    out << "elapsed:                       " << elapsed << " s\n";
    out << "bytes exchanged:               " << exchanged << " (" << expected.toChip << " to the chip, "
        << expected.fromChip << " from it)\n";
    out << "wire-time lower bound:         " << wire << " s (115200 baud 8E1, 11 bits a byte)\n";
    out.setRealNumberPrecision(2);
    out << "elapsed / wire time:           " << elapsed / wire << '\n';
    out.setRealNumberPrecision(3);
    out << "flash erase and programming:   " << flashWork << " s (the chip's work as modelled)\n";
    out.setRealNumberPrecision(2);
    out << "elapsed / (wire + flash work): " << elapsed / (wire + flashWork) << '\n';
    out.setRealNumberPrecision(3);
    out << "restarts:                      " << RestartsSeconds
        << " s (into the bootloader and back, 100 ms each)\n";
    out.setRealNumberPrecision(2);
    out << "elapsed / (all three above):   " << elapsed / (wire + flashWork + RestartsSeconds)
        << " (goal at most " << GoalRatio << ")" << Qt::endl;
    return 0;
}

// A fresh board of our own, whose flash and received bytes are checked.
int flashOwnBoard(QTextStream &out, const QString &hexPath, const QByteArray &image)
{
    VirtualBridge bridge(VirtualBridge::TimeMode::RealTime);
    SerialisedBridge library(bridge);
    VirtualBoard board = bridge.addBoard(QStringLiteral("ZVBENCH1"), QStringLiteral("Zelvan Mini"));
    return flashOnce(out, hexPath, image, library, &board, QStringLiteral("a virtual board in real time"));
}

// The first board of the process's back end, as found there.
int flashBackendBoard(QTextStream &out, const QString &hexPath, const QByteArray &image)
{
    const QString words = QStringLiteral("the first board of the back end \"%1\"").arg(processBridgeName());
    return flashOnce(out, hexPath, image, processBridge(), nullptr, words);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    // --bridge: the back end's board; otherwise one of our own per file, fresh.
    const bool throughBackend = QCoreApplication::arguments().contains(QStringLiteral("--bridge"));
    if (throughBackend) {
        if (const QString refusal = processBridgeRefusal(); !refusal.isEmpty())
            return fail(refusal);
    }

    QTemporaryDir folder;
    QString error;
    const QString builtInPath = writeBuiltInHex(folder, &error);
    const QString gappedPath = builtInPath.isEmpty() ? QString() : writeGappedHex(folder, &error);
    if (gappedPath.isEmpty())
        return fail(error);
    for (const QString &hexPath : {builtInPath, gappedPath}) {
        const QByteArray image = imageOfHexFile(hexPath, &error);
        if (image.isEmpty())
            return fail(error);
        if (hexPath != builtInPath)
            out << Qt::endl;
        const int status =
            throughBackend ? flashBackendBoard(out, hexPath, image) : flashOwnBoard(out, hexPath, image);
        if (status != 0)
            return status;
    }
    return 0;
}
