// Options of every command in one parser, so that --help shows the whole program; each command then
// accepts only its own.
#include "tools/zelvan-cli/CommandLine.h"

#include "backends/BridgeBackends.h"
#include "firmware/BootloaderProtocol.h"
#include "firmware/IntelHexConverter.h"
#include "tools/helpwrap/HelpWrap.h"
#include "tools/zelvan-cli/ExitCode.h"
#include "usb/bridge/ReadmePath.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>

namespace {

// One row per command: parseCommandLine finds the row by its word, refuses any option outside
// options, any count of positional files other than files, and more than one --board unless
// severalBoards; the help texts are built from synopsis and description.
struct CommandForm
{
    // Compared exactly and case-sensitively with the first positional argument.
    const char *word;
    CliCommand::Name name;
    // Only 0 and 1 occur: the parser requires exactly this count, shortSynopsis adds " FILE.hex"
    // only for 1, and the usage message picks its wording from it.
    int files;               // positional arguments after the command word
    // Matched against QCommandLineOption's first name, so these are long names without dashes;
    // commandHelp lists only these.
    QStringList options;     // long names of the options it takes
    // Also picks which wording of --board the command's own help shows.
    bool severalBoards;      // --board may be given more than once
    const char *synopsis;    // after the program's name
    const char *description; // what the command does
};

// Built once on the first call and returned by reference, so the pointer parseCommandLine keeps
// into it stays valid; the order here is the order of the overview lines in --help.
const QList<CommandForm> &commandForms()
{
    static const QList<CommandForm> forms = {
        {"list",
         CliCommand::Name::List,
         0,
         {QStringLiteral("json")},
         false,
         "list [--json]",
         "One line per board: device number, serial number, description."},
        {"flash",
         CliCommand::Name::Flash,
         1,
         {QStringLiteral("board"), QStringLiteral("all"), QStringLiteral("verify"), QStringLiteral("quiet"),
          QStringLiteral("allow-no-eof"), QStringLiteral("no-boot-lines"), QStringLiteral("no-go")},
         true,
         "flash FILE.hex [--board SERIAL]... [--all] [--verify] [--quiet] [--allow-no-eof] "
         "[--no-boot-lines [--no-go]]",
         "Writes the file as the loader's window does and restarts the board into its firmware. Several "
         "--board, or --all, write the boards at the same time. On a terminal a progress bar per board, "
         "otherwise one line per board at its end; then a summary table."},
        {"reset",
         CliCommand::Name::Reset,
         0,
         {QStringLiteral("board")},
         false,
         "reset [--board SERIAL]",
         "Restarts the board's firmware (the window's Reset button)."},
        {"console",
         CliCommand::Name::Console,
         0,
         {QStringLiteral("board"), QStringLiteral("tlv"), QStringLiteral("timestamps"), QStringLiteral("log"),
          QStringLiteral("seconds")},
         false,
         "console [--board SERIAL] [--tlv] [--timestamps] [--log FILE] [--seconds N]",
         "The board's output as it arrives, until Ctrl+C, SIGTERM or SIGHUP, or for N seconds; its standard "
         "input is not read. Colour markers reach a terminal and are stripped in a pipe or the log file."},
        {"read",
         CliCommand::Name::Read,
         1,
         {QStringLiteral("board"), QStringLiteral("size"), QStringLiteral("force"),
          QStringLiteral("no-boot-lines"), QStringLiteral("no-go")},
         false,
         "read FILE.hex [--board SERIAL] [--size N] [--force] [--no-boot-lines [--no-go]]",
         "Reads the flash (128 KiB, or N bytes) through the bootloader into an Intel HEX file, without the "
         "flash's trailing 0xFF, and restarts the board into its firmware. An existing file is kept unless "
         "--force."},
        {"unprotect",
         CliCommand::Name::Unprotect,
         0,
         {QStringLiteral("board"), QStringLiteral("all"), QStringLiteral("read"), QStringLiteral("write"),
          QStringLiteral("yes"), QStringLiteral("no-boot-lines"), QStringLiteral("no-go")},
         true,
         "unprotect [--read] [--write] [--board SERIAL]... [--all] [--yes] [--no-boot-lines [--no-go]]",
         "Lifts the STM32's read protection (--read) and write protection (--write; both without either) "
         "where it is on, and checks that it is gone. LIFTING READ PROTECTION ERASES THE WHOLE FLASH (it "
         "asks first on a terminal; in a pipe it needs --yes)."},
    };
    return forms;
}

// Written out by hand, not from commandForms, so a new command has to be added here as well; it
// appears in the command argument's help and in the "no command" and "unknown command" messages.
constexpr char CommandWords[] = "list, flash, reset, console, read or unprotect";
// The flash window a HEX file can describe.
constexpr qint64 MaxReadSize = qint64(HexConversion::ImageLastAddress - HexConversion::ImageFirstAddress) + 1;

// Decimal, or hexadecimal after "0x"; 0 when the text is neither.
qint64 parseSize(const QString &text)
{
    // toLongLong sets this; a failed conversion leaves it false and turns the result into 0.
    bool valid = false;
    // The prefix is checked without case, so "0X20000" works too; "0x20000" and "131072" both give
    // 131072, while "128k", a lone "0x" or an empty text give 0; "-5" converts and is left for the
    // caller's range check to refuse.
    const qint64 size = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                            ? text.mid(2).toLongLong(&valid, 16)
                            : text.toLongLong(&valid, 10);
    // Returning 0 on bad text works only because the caller refuses anything below 1.
    return valid ? size : 0;
}

// The overview lines of the commands are appended after this by description().
const char DescriptionHead[] =
    "Lists Zelvan training boards, writes Intel HEX firmware into them through the STM32 system "
    "bootloader (several boards at once), reads their flash back, lifts the STM32's protection, resets "
    "them and shows their debug output, without a window.\n"
    "\n"
    "Commands (zelvan-cli COMMAND --help shows one command with its options):\n";

// Each code a paragraph of its own, with two blanks after the number, as help2man makes a list of it.
const char DescriptionTail[] =
    "\n"
    "With a single board plugged in, --board may be left out.\n"
    "A bridge without boot lines (a CP2102, a serial port without RTS/DTR): set BOOT0 by hand, press reset "
    "and give --no-boot-lines; flash, read and unprotect then drive no line, sync with the bootloader as it "
    "is and end with its Go command at 0x08000000, which starts the firmware (as stm32flash -g 0x0). "
    "--no-go leaves the board in its bootloader: set BOOT0 back and press reset.\n"
    "\n"
    "%1\n"
    "Exit codes:\n"
    "  0   success\n"
    "  1   write or verify failed\n"
    "  2   usage error\n"
    "  3   file missing or unreadable\n"
    "  4   HEX file refused\n"
    "  5   no such board (or none chosen among several, or the board went away)\n"
    "  6   board busy (held open by another program)\n"
    "  7   the bootloader did not answer\n"
    "  8   interrupted during a write (Ctrl+C, SIGTERM or SIGHUP)\n"
    "  9   no permission to open the board (udev rule missing)\n"
    "  10  the board is read-protected (read, unprotect --write)\n"
    "For read and unprotect, 1 also means a block refused, the question answered no, or the protection "
    "still on; 3 the file to write exists (without --force) or cannot be written; 8 interrupted.";

// The column where the commands' descriptions start in the overview.
constexpr int CommandColumn = 33;

// The overview's line of a command: its word, its file and "[options]" for whatever else it takes, so
// that every line fits the terminal and the man page's tag stays on one line.
QString shortSynopsis(const CommandForm &form)
{
    // For example "flash" becomes "flash FILE.hex [options]" and "list" becomes "list [--json]".
    QString synopsis = QString::fromLatin1(form.word);
    if (form.files == 1)
        synopsis += QStringLiteral(" FILE.hex");
    // Only a command whose sole option is json shows it by name; every other command with options
    // shows " [options]", one without any shows nothing after its word and file.
    if (!form.options.isEmpty())
        synopsis += form.options.size() == 1 && form.options.first() == QLatin1String("json")
                        ? QStringLiteral(" [--json]")
                        : QStringLiteral(" [options]");
    return synopsis;
}

// Head, one line per command, then the tail, whose %1 stays unfilled here for the caller to fill
// with backendHelp().
QString description()
{
    QString text = QString::fromLatin1(DescriptionHead);
    for (const CommandForm &form : commandForms()) {
        QString line = QStringLiteral("  ") + shortSynopsis(form);
        // leftJustified pads but never truncates, so "  flash FILE.hex [options]" (26 characters)
        // becomes 32 and the space puts the description at column 33; a synopsis of 32 or more
        // would push its description further right.
        line = line.leftJustified(CommandColumn - 1) + QLatin1Char(' ');
        text += line + QLatin1String(form.description) + QLatin1Char('\n');
    }
    // The tail still holds its %1 placeholder.
    return text + QString::fromLatin1(DescriptionTail);
}

// The back-end table as the environment variable's help.
QString backendHelp()
{
    // The default named is the table's first entry; constFirst needs the table to be non-empty.
    QString help = QStringLiteral("Environment: ZELVAN_BRIDGE chooses the bridge back end (default %1):\n")
                       .arg(QLatin1String(bridgeBackends().constFirst().name));
    // Names are padded to 9 columns so the back ends' help lines start at the same column.
    for (const BridgeBackend &backend : bridgeBackends())
        help += QStringLiteral("  %1 %2.\n")
                    .arg(QString::fromLatin1(backend.name).leftJustified(9), QLatin1String(backend.help));
    help += QStringLiteral(
        "The virtual boards take ZELVAN_VIRTUAL_BOARDS, ZELVAN_VIRTUAL_TIME, ZELVAN_VIRTUAL_SETUP "
        "and ZELVAN_VIRTUAL_FLASH_DIR");
    // Only where this system's table has the tty back end.
    if (std::any_of(bridgeBackends().cbegin(), bridgeBackends().cend(),
                    [](const BridgeBackend &backend) { return qstrcmp(backend.name, "tty") == 0; }))
        help +=
            QStringLiteral("; the tty back end takes ZELVAN_TTY_PORTS (serial ports to list beside the "
                           "bridges, a comma list of paths or globs) and ZELVAN_TTY_LINES (which of RTS/DTR "
                           "drives RESET and which BOOT0; default reset=dtr,boot0=!rts)");
    // ZELVAN_README_PATH is a string literal joined to the text at compile time.
    return help + QStringLiteral(". See " ZELVAN_README_PATH ".\n");
}

// A day at most: QTimer counts in int milliseconds.
constexpr int MaxConsoleSeconds = 24 * 60 * 60;

// --board as one command takes it; the overview's words cover all commands at once.
constexpr char OneBoardWords[] =
    "the board with this serial number; may be left out with a single board plugged in.";
// Used when the command takes several boards; OneBoardWords otherwise.
constexpr char SeveralBoardsWords[] =
    "a board with this serial number; may be repeated, and left out with a single board plugged in.";

// One command's help: its full synopsis, what it does and the options it takes.
QString commandHelp(const CommandForm &form, const QList<QCommandLineOption> &options)
{
    // Full synopsis and description of this command, then its options.
    QString text = QStringLiteral("Usage: zelvan-cli %1\n%2\n\nOptions:\n")
                       .arg(QLatin1String(form.synopsis), QLatin1String(form.description));
    // Walks the parser's option list, not form.options, so options appear in the order of the list
    // built in parseCommandLine.
    for (const QCommandLineOption &option : options) {
        // Every option in that list has one long name, so the first name is the one form.options
        // holds.
        const QString name = option.names().constFirst();
        if (!form.options.contains(name))
            continue;
        QString head = QStringLiteral("  --") + name;
        // An option taking a value shows it, as "--board <SERIAL>" or "--size <N>".
        if (!option.valueName().isEmpty())
            head += QStringLiteral(" <%1>").arg(option.valueName());
        QString words = option.description();
        // "flash, unprotect: ..." names the commands, which this help already has chosen.
        static const QRegularExpression commandsNamed(QStringLiteral("^[a-z]+(, [a-z]+)*: "));
        words.remove(commandsNamed);
        // The general --board text names the commands in parentheses, which the pattern does not
        // remove, so it is replaced as a whole.
        if (name == QLatin1String("board"))
            words = QLatin1String(form.severalBoards ? SeveralBoardsWords : OneBoardWords);
        // Padding to 21 plus two blanks puts every description at column 23, the column of the
        // hand-written help line below.
        text += head.leftJustified(21) + QStringLiteral("  ") + words + QLatin1Char('\n');
    }
    // The help option is not in the option list passed here, so its line is added by hand.
    return wrapHelp(text + QStringLiteral("  -h, --help           This help.\n"));
}

// Returns CliExit::Usage so that a caller sets *exitCode and returns false in one statement.
int usageError(const QString &text)
{
    QTextStream(stderr) << "zelvan-cli: " << text << "\nTry 'zelvan-cli --help'.\n";
    return CliExit::Usage;
}

} // namespace

// Builds one parser with every option, answers help and version, then checks the command against
// its form; *command is written only once the command, options, file count and boards are
// accepted, but the checks after that can still return false with *command partly filled.
bool parseCommandLine(const QStringList &arguments, CliCommand *command, int *exitCode)
{
    QCommandLineParser parser;
    // The description's %1 receives the back-end table before the whole text is wrapped.
    parser.setApplicationDescription(wrapHelp(description().arg(backendHelp())));
    // Both --help and --help-all are tested below; --help-all always leads to the whole program's
    // help.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // Descriptions start with the commands they belong to; commandHelp removes that prefix when
    // one command's help is shown.
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("list: print the boards as JSON."));
    // A value option that may repeat; parser.values collects every occurrence.
    const QCommandLineOption board(
        QStringLiteral("board"),
        QStringLiteral("the board with this serial number (flash, unprotect: may be repeated)."),
        QStringLiteral("SERIAL"));
    const QCommandLineOption all(QStringLiteral("all"),
                                 QStringLiteral("flash, unprotect: every board plugged in."));
    const QCommandLineOption verify(
        QStringLiteral("verify"),
        QStringLiteral("flash: read the flash back after the last block and compare it with the file."));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("flash: no progress bars, one line per board at its end."));
    const QCommandLineOption allowNoEof(
        QStringLiteral("allow-no-eof"),
        QStringLiteral("flash: write a file that lacks its end-of-file record (it may be cut short)."));
    const QCommandLineOption tlv(QStringLiteral("tlv"),
                                 QStringLiteral("console: the board sends TLV frames; show their text."));
    const QCommandLineOption timestamps(
        QStringLiteral("timestamps"), QStringLiteral("console: begin every line with the time it arrived."));
    const QCommandLineOption log(
        QStringLiteral("log"),
        QStringLiteral("console: also append the output, without colour markers, to FILE."),
        QStringLiteral("FILE"));
    // Kept as text here and converted after parsing, where its range is checked.
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("console: end after N seconds."), QStringLiteral("N"));
    // Converted by parseSize, which accepts decimal or "0x" hex.
    const QCommandLineOption size(
        QStringLiteral("size"),
        QStringLiteral("read: bytes to read from the flash base (decimal or 0x hex; default 128 KiB)."),
        QStringLiteral("N"));
    const QCommandLineOption force(QStringLiteral("force"), QStringLiteral("read: overwrite the file."));
    // This option has the same name as the read command, but the command is a positional argument;
    // "zelvan-cli read --read" parses and is then refused because read's form does not list
    // "read".
    const QCommandLineOption liftRead(
        QStringLiteral("read"),
        QStringLiteral("unprotect: lift the read protection (erases the whole flash)."));
    const QCommandLineOption liftWrite(QStringLiteral("write"),
                                       QStringLiteral("unprotect: lift the write protection."));
    const QCommandLineOption yes(QStringLiteral("yes"), QStringLiteral("unprotect: do not ask first."));
    const QCommandLineOption noBootLines(
        QStringLiteral("no-boot-lines"),
        QStringLiteral("flash, read, unprotect: drive neither BOOT0 nor RESET (set BOOT0 by hand and press "
                       "reset first). At the end the bootloader's Go starts the firmware."));
    const QCommandLineOption noGo(
        QStringLiteral("no-go"),
        QStringLiteral("with --no-boot-lines: no Go at the end; the board stays in its bootloader until "
                       "BOOT0 is set back and reset pressed."));
    // This order is the order of options in each command's help; help and version are not in it.
    const QList<QCommandLineOption> options = {json,      board,      all,     verify,      quiet, allowNoEof,
                                               tlv,       timestamps, log,     size,        force, liftRead,
                                               liftWrite, yes,        seconds, noBootLines, noGo};
    parser.addOptions(options);
    // The parser does not enforce positional arguments; their count is checked against the
    // command's form below.
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QString::fromLatin1(CommandWords) + QLatin1Char('.'),
                                 QStringLiteral("command"));
    parser.addPositionalArgument(
        QStringLiteral("file"),
        QStringLiteral("flash: the Intel HEX file to write; read: the file to write."),
        QStringLiteral("[FILE.hex]"));

    // parse fails on an unknown option or an option missing its value, and errorText says which.
    if (!parser.parse(arguments)) {
        *exitCode = usageError(parser.errorText());
        return false;
    }
    // Help is handled before the command word is checked, so "zelvan-cli nosuch --help" still
    // prints help, the whole program's.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // "zelvan-cli flash --help": that command alone.
        const QString word = parser.positionalArguments().value(0);
        for (const CommandForm &form : commandForms()) {
            // "zelvan-cli flash --help" prints only flash's help; --help-all skips this branch
            // because parser.isSet(help) is false then.
            if (parser.isSet(help) && word == QLatin1String(form.word)) {
                QTextStream(stdout) << commandHelp(form, options);
                *exitCode = CliExit::Success;
                return false;
            }
        }
        // No command word, or one matching no form, gives the whole program's help.
        QTextStream(stdout) << programHelp(parser);
        *exitCode = CliExit::Success;
        return false;
    }
    // Checked after help, so help wins when both are given.
    if (parser.isSet(version)) {
        QTextStream(stdout) << QCoreApplication::applicationName() << ' '
                            << QCoreApplication::applicationVersion() << '\n';
        *exitCode = CliExit::Success;
        return false;
    }

    // Holds the command word and any files.
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        *exitCode = usageError(QStringLiteral("no command given (%1)").arg(QLatin1String(CommandWords)));
        return false;
    }
    // Removing the word leaves only the files, which the count check below compares with
    // form->files.
    const QString word = positional.takeFirst();
    const CommandForm *form = nullptr;
    // The words differ, so at most one form matches and the loop needs no break.
    for (const CommandForm &candidate : commandForms()) {
        if (word == QLatin1String(candidate.word))
            form = &candidate;
    }
    if (!form) {
        *exitCode =
            usageError(QStringLiteral("unknown command \"%1\" (%2)").arg(word, QLatin1String(CommandWords)));
        return false;
    }
    // Any option set but not taken by this command is refused, for example "list --board X" gives
    // "list takes no option --board".
    for (const QString &name : parser.optionNames()) {
        if (!form->options.contains(name)) {
            *exitCode = usageError(QStringLiteral("%1 takes no option --%2").arg(word, name));
            return false;
        }
    }
    // "flash" without a file gives "flash expects one HEX file"; "list a.hex" gives "list takes no
    // file argument".
    if (positional.size() != form->files) {
        *exitCode = usageError(form->files == 1 ? QStringLiteral("%1 expects one HEX file").arg(word)
                                                : QStringLiteral("%1 takes no file argument").arg(word));
        return false;
    }
    // Every --board in the order given, repeats included.
    const QStringList boards = parser.values(board);
    // For example "reset --board A --board B" gives "--board is given 2 times".
    if (!form->severalBoards && boards.size() > 1) {
        *exitCode = usageError(
            QStringLiteral("%1 works on one board; --board is given %2 times").arg(word).arg(boards.size()));
        return false;
    }
    for (const QString &serial : boards) {
        // A blank or whitespace-only serial is refused; serials are otherwise kept untrimmed.
        if (serial.trimmed().isEmpty()) {
            *exitCode = usageError(QStringLiteral("--board needs a serial number"));
            return false;
        }
        // Compared exactly, so "--board X --board X" is refused while "X" and " X" count as two
        // boards.
        if (boards.count(serial) > 1) {
            *exitCode = usageError(QStringLiteral("the board %1 is named more than once").arg(serial));
            return false;
        }
    }
    // --all with even one --board is refused.
    if (parser.isSet(all) && !boards.isEmpty()) {
        *exitCode = usageError(QStringLiteral("--all and --board exclude each other"));
        return false;
    }

    // From here the fields are filled; the value checks below can still end the call.
    command->name = form->name;
    command->json = parser.isSet(json);
    // Empty for commands that take no file.
    command->hexFile = positional.value(0);
    command->boards = boards;
    command->all = parser.isSet(all);
    command->verify = parser.isSet(verify);
    command->quiet = parser.isSet(quiet);
    command->allowNoEof = parser.isSet(allowNoEof);
    command->tlv = parser.isSet(tlv);
    command->timestamps = parser.isSet(timestamps);
    // Empty when --log was not given; the empty-name check follows below.
    command->logFile = parser.value(log);
    // Base-10 whole numbers only: "1.5" and "10s" fail; the upper bound of a day keeps seconds
    // times 1000 (86,400,000) within an int for the console's timer.
    if (parser.isSet(seconds)) {
        bool number = false;
        command->seconds = parser.value(seconds).toInt(&number);
        if (!number || command->seconds <= 0 || command->seconds > MaxConsoleSeconds) {
            *exitCode = usageError(QStringLiteral("--seconds needs a whole number of seconds from 1 to %1")
                                       .arg(MaxConsoleSeconds));
            return false;
        }
    }
    // Separates "--log ''" from no --log at all, since both leave logFile empty.
    if (parser.isSet(log) && command->logFile.isEmpty()) {
        *exitCode = usageError(QStringLiteral("--log needs a file name"));
        return false;
    }
    command->force = parser.isSet(force);
    command->liftRead = parser.isSet(liftRead);
    command->liftWrite = parser.isSet(liftWrite);
    command->yes = parser.isSet(yes);
    command->noBootLines = parser.isSet(noBootLines);
    command->noGo = parser.isSet(noGo);
    // Only the pair --no-boot-lines --no-go, or --no-boot-lines alone, reaches bootEntry()'s
    // ByHand cases.
    if (command->noGo && !command->noBootLines) {
        *exitCode = usageError(QStringLiteral("--no-go goes with --no-boot-lines (a board restarted through "
                                              "its lines starts its firmware without Go)"));
        return false;
    }
    // Unset, size stays 0, which means the whole flash; given, 0 and unreadable text are both
    // refused by the range check.
    if (parser.isSet(size)) {
        command->size = parseSize(parser.value(size));
        // The limit is printed in decimal and in hex, for example "0x20000" for 131072.
        if (command->size < 1 || command->size > MaxReadSize) {
            *exitCode = usageError(QStringLiteral("--size must be 1 to %1 bytes (0x%2)")
                                       .arg(MaxReadSize)
                                       .arg(MaxReadSize, 0, 16));
            return false;
        }
    }
    // Reached only after every check has passed.
    return true;
}
