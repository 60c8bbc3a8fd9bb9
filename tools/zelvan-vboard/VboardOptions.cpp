// Parsing and checking of zelvan-vboard's options.
#include "tools/zelvan-vboard/VboardOptions.h"

#include "firmware/IntelHexConverter.h"
#include "sim/DemoFirmware.h"
#include "sim/Stm32Flash.h"
#include "tools/helpwrap/HelpWrap.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

bool readFlashImage(const QString &path, QByteArray *image, QString *message)
{
    // Checks in order that the path exists, is a file and can be opened, so the message names the
    // first cause that applies. A file whose first byte is ':' is taken as Intel HEX and read back
    // from its converted image; any other file is read as raw bytes. On failure *message is set
    // and false returned, and *image may already hold what was read.
    const QFileInfo info(path);
    if (!info.exists()) {
        *message = QStringLiteral("--flash-in: file not found: %1").arg(path);
        return false;
    }
    if (!info.isFile()) {
        *message = QStringLiteral("--flash-in: not a file: %1").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *message = QStringLiteral("--flash-in: cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // A HEX file (its first line a record) is converted; loaded as raw bytes, its text would become the
    // board's firmware.
    if (file.peek(1) == ":") {
        // Closed first because `file` is later pointed at the converted image with setFileName,
        // which QFile expects on a closed file; the converter reads the HEX text through its own
        // QFile on the same path.
        file.close();
        // QTemporaryFile removes its file when it goes out of scope at the return, so the
        // converted image is read below while it still exists.
        QTemporaryFile converted;
        HexConversionDetails details;
        QFile hexFile(path);
        const qint8 result = convertHexFileToImage(&hexFile, &converted, &details, HexRecordLength::Any);
        // Any result other than Success refuses the file, and the message carries both the numeric
        // code and the converter's reason for it.
        if (result != HexConversion::Success) {
            *message = QStringLiteral("--flash-in: %1 is refused by the HEX conversion with code %2: %3")
                           .arg(path)
                           .arg(result)
                           .arg(hexConversionReason(result, details));
            return false;
        }
        // The same QFile then reads the converted image, so the size check below applies to HEX
        // and binary input alike.
        file.setFileName(converted.fileName());
        if (!file.open(QIODevice::ReadOnly)) {
            *message =
                QStringLiteral("--flash-in: cannot read the image of %1: %2").arg(path, file.errorString());
            return false;
        }
    }
    // At most one byte more than fits, so that a file that changes size meanwhile is still caught.
    *image = file.read(Stm32Flash::Size + 1);
    // Reading at most Size + 1 bytes lets one comparison do the check: exactly Size bytes passes,
    // Size + 1 means the file is too large. A shorter image is accepted as it is.
    if (image->size() > Stm32Flash::Size) {
        *message = QStringLiteral("--flash-in: %1 is larger than the flash (at most %2 bytes)")
                       .arg(path)
                       .arg(Stm32Flash::Size);
        return false;
    }
    return true;
}

// Only the path is checked: it must not be a folder, and its folder must exist and be writable.
// The file itself is neither created nor opened here; it is written when the board ends.
bool checkFlashOut(const QString &path, QString *message)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        *message = QStringLiteral("--flash-out: is a folder: %1").arg(path);
        return false;
    }
    // absolutePath() resolves a bare name such as "out.bin" to the current folder, so a relative
    // path is checked against the folder it will actually land in.
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir() || !folder.isWritable()) {
        *message = QStringLiteral("--flash-out: cannot write into the folder %1").arg(folder.filePath());
        return false;
    }
    return true;
}

} // namespace

// Each check returns at the first problem, with its text in *message, so `options` may be only
// partly filled on any outcome other than Run. The order is: syntax, help and version, positional
// arguments, the --usbip branch, and finally the pseudo-terminal checks and the flash file.
VboardOptions::Outcome VboardOptions::parse(const QStringList &arguments, VboardOptions *options,
                                            QString *message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Puts one virtual Zelvan board on a pseudo-terminal and prints the terminal's path. Any serial "
        "terminal or STM32 flasher can open it (115200 baud; the terminal's own baud rate and parity have "
        "no effect). The board runs until SIGINT, SIGTERM or SIGHUP; its mode is chosen here, at the start.\n"
        "stm32flash asks for 8E1 by default, which Linux refuses (or silently drops) on a pseudo-terminal: "
        "give it -m 8n1, e.g. stm32flash -m 8n1 -w firmware.bin -v -g 0x0 /dev/pts/N.\n\n"
        "With --usbip, as root on Linux with the kernel module vhci-hcd loaded, it instead plugs the boards "
        "of ZELVAN_VIRTUAL_BOARDS (set up by ZELVAN_VIRTUAL_SETUP, ZELVAN_VIRTUAL_TIME and "
        "ZELVAN_VIRTUAL_FLASH_DIR as for ZELVAN_BRIDGE=usb-sim) into the kernel as USB devices: each a "
        "simulated CP210x (10c4:ea60) served over USB/IP to a free port of vhci-hcd, so that the kernel's "
        "cp210x driver makes it /dev/ttyUSBn (and a gpiochip on the CP2102N and CP2104). It prints "
        "\"SERIAL attached to vhci port N\" for each board and serves until SIGINT, SIGTERM or SIGHUP, then "
        "detaches them all. Commands, one a line, on the --control FIFO: \"unplug SERIAL\" (prints "
        "\"SERIAL unplugged\"), \"plug SERIAL\" (prints the attached line again), \"state SERIAL\" (prints "
        "\"SERIAL mode=firmware|bootloader|reset|off rts=0|1 dtr=0|1 from-host=N\": the STM32's mode, the "
        "modem lines as the host last set them, the bytes the host sent since the board was attached).\n\n"
        "Exit codes: 0 ended by a signal, 1 the board or its flash file failed (with --usbip: not root, "
        "vhci-hcd not loaded, or no free port), 2 usage error."));
    // addHelpOption also registers --help-all, which is tested by name below so that both switches
    // print the same text.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption bootloader(
        QStringLiteral("bootloader"),
        QStringLiteral(
            "Start in the STM32 system bootloader (BOOT0 high at power-up) instead of the firmware."));
    const QCommandLineOption flashIn(QStringLiteral("flash-in"),
                                     QStringLiteral("Load the flash from a binary file (from 0x08000000, at "
                                                    "most 128 KiB; the rest stays erased), or from an "
                                                    "Intel HEX file (one whose first line is a record)."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption flashOut(
        QStringLiteral("flash-out"),
        QStringLiteral("Save the whole flash (128 KiB) to a binary file when the board ends."),
        QStringLiteral("FILE.bin"));
    const QCommandLineOption erased(QStringLiteral("erased"), QStringLiteral("Start with an erased flash."));
    const QCommandLineOption realTime(QStringLiteral("real-time"),
                                      QStringLiteral("Bytes take their wire time, the flash its erase and "
                                                     "programming time (the default)."));
    const QCommandLineOption instant(QStringLiteral("instant"),
                                     QStringLiteral("Bytes and flash work take no time."));
    const QCommandLineOption usbip(
        QStringLiteral("usbip"),
        QStringLiteral("Attach the boards of ZELVAN_VIRTUAL_BOARDS to the kernel's "
                       "vhci-hcd as USB devices (Linux, root) instead of one board on "
                       "a pseudo-terminal."));
    const QCommandLineOption control(
        QStringLiteral("control"),
        QStringLiteral("With --usbip: read commands from this FIFO (made if missing): plug, unplug, state."),
        QStringLiteral("PATH"));
    const QCommandLineOption hostBytes(
        QStringLiteral("host-bytes"),
        QStringLiteral("With --usbip: append what the host sends each board to "
                       "DIR/SERIAL.out as it arrives."),
        QStringLiteral("DIR"));
    parser.addOptions({bootloader, flashIn, flashOut, erased, realTime, instant, usbip, control, hostBytes});

    // parse() rather than process(): process() prints and exits on its own, while parse() hands
    // the error back, so main can report it with its own prefix and exit code 2.
    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return Outcome::UsageError;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        *message = programHelp(parser);
        return Outcome::Help;
    }
    // Version is also returned as Help, so main prints it to stdout and exits with 0.
    if (parser.isSet(version)) {
        *message = QCoreApplication::applicationName() + QLatin1Char(' ') +
                   QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return Outcome::Help;
    }
    // Positional arguments are never accepted, and only the first one is named in the message.
    if (!parser.positionalArguments().isEmpty()) {
        *message = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return Outcome::UsageError;
    }
    // With --usbip, setting any of these six options is a usage error. The message names the first
    // option set, in list order; for example "--usbip --instant --erased" is refused naming
    // --instant.
    if (parser.isSet(usbip)) {
        // The boards of this mode come from the environment, as under usb-sim.
        for (const QCommandLineOption *ptyOnly :
             {&bootloader, &flashIn, &flashOut, &erased, &realTime, &instant}) {
            if (parser.isSet(*ptyOnly)) {
                *message = QStringLiteral("--%1 is for the pseudo-terminal's board; with --usbip the boards "
                                          "come from ZELVAN_VIRTUAL_BOARDS and ZELVAN_VIRTUAL_SETUP")
                               .arg(ptyOnly->names().constFirst());
                return Outcome::UsageError;
            }
        }
        // Both values are empty when their options are absent, which is how UsbIpMode learns there
        // is no FIFO or folder.
        options->usbip = true;
        options->controlPath = parser.value(control);
        options->hostBytesDir = parser.value(hostBytes);
        const QFileInfo folder(options->hostBytesDir);
        // The folder is checked only when the option was given. "--host-bytes ''" is refused,
        // because an empty path is not a folder.
        if (parser.isSet(hostBytes) && (!folder.isDir() || !folder.isWritable())) {
            *message =
                QStringLiteral("--host-bytes: no folder this user can write: %1").arg(options->hostBytesDir);
            return Outcome::UsageError;
        }
        // Returns before the time and flash options are read, so in this mode timeMode keeps its
        // default and flashImage stays empty.
        return Outcome::Run;
    }
    // Without --usbip, these two options have no use, so either one alone is a usage error.
    if (parser.isSet(control) || parser.isSet(hostBytes)) {
        *message = QStringLiteral("--control and --host-bytes go with --usbip");
        return Outcome::UsageError;
    }
    // When neither option is given, real time is chosen at the timeMode assignment below.
    if (parser.isSet(realTime) && parser.isSet(instant)) {
        *message = QStringLiteral("--real-time and --instant exclude each other");
        return Outcome::UsageError;
    }
    if (parser.isSet(erased) && parser.isSet(flashIn)) {
        *message = QStringLiteral("--erased and --flash-in exclude each other");
        return Outcome::UsageError;
    }

    options->bootloader = parser.isSet(bootloader);
    options->timeMode =
        parser.isSet(instant) ? VirtualBridge::TimeMode::Instant : VirtualBridge::TimeMode::RealTime;
    // Three cases: --erased gives an empty image (erased flash); with no --flash-in the demo
    // firmware is loaded; otherwise the file is read. A read failure keeps readFlashImage's
    // message and becomes a usage error.
    if (parser.isSet(erased))
        options->flashImage.clear();
    else if (!parser.isSet(flashIn))
        options->flashImage = demoFirmwareImage();
    else if (!readFlashImage(parser.value(flashIn), &options->flashImage, message))
        return Outcome::UsageError;
    if (parser.isSet(flashOut)) {
        // The path is stored before the check, so on failure it stays set even though the outcome
        // is UsageError.
        options->flashOutPath = parser.value(flashOut);
        if (!checkFlashOut(options->flashOutPath, message))
            return Outcome::UsageError;
    }
    return Outcome::Run;
}
