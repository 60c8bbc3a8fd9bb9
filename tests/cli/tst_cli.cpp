// zelvan-cli end to end: the built program against virtual boards in instant time (real time where a
// write must last long enough to be interrupted); the boards' flash is kept in a folder of the test, so
// that what a run wrote can be read afterwards.
#include "firmware/BootloaderProtocol.h"
#include "firmware/HexFileCheck.h"
#include "firmware/IntelHexRecord.h"
#include "firmware/IntelHexWriter.h"
#include "sim/DemoFirmware.h"
#include "sim/Stm32Flash.h"
#include "tests/support/CliProcess.h"
#include "tests/support/FlashImages.h"
#include "tests/support/HelpCheck.h"
#include "tests/support/StopRequests.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The environment of one run: which boards, their setup, and real or instant time.
struct Boards
{
    // With no arguments the bridge is told of no boards and no faults, and time runs instantly.
    // listWithoutBoards and the "no board" row of errorExitCodes rely on this empty default.
    explicit Boards(const QString &names = QString(), const QString &setup = QString(), bool realTime = false)
        : names(names), setup(setup), realTime(realTime)
    {
    }

    // Comma-separated serial numbers, each optionally followed by =description. list() expects a
    // board named without one to show the default description. The string is passed unchanged as
    // ZELVAN_VIRTUAL_BOARDS.
    QString names;
    // Comma-separated serial:condition entries, such as busy, no-access, no-sync, tlv,
    // unprogrammed@N, write-nack@N or part=..., passed unchanged as ZELVAN_VIRTUAL_SETUP. A board
    // without an entry behaves normally.
    QString setup;
    // True sets ZELVAN_VIRTUAL_TIME to real. Runs that must be caught mid-write, or whose board
    // output must arrive over a set number of seconds, need this; the rest run instantly.
    bool realTime;
};

// A flash image of `size` bytes whose every block differs from its neighbours.
QByteArray testImage(int size, quint8 seed)
{
    QByteArray image;
    // Byte i is i*7 + (i/256)*13 + seed, truncated to 8 bits. Because 256*7 is a multiple of 256,
    // the i*7 term alone would repeat every 256 bytes; the (i/256)*13 term shifts each 256-byte
    // stretch by 13 more. With seed 0x21, byte 0 is 0x21 and byte 256 is 0x2E, so a block written
    // to the wrong place cannot match by chance.
    for (int i = 0; i < size; ++i)
        image.append(char(quint8(i * 7 + i / 256 * 13 + seed)));
    return image;
}

// The image as a HEX file placing it at the flash base.
QByteArray hexFileOf(const QByteArray &image)
{
    // Placing the image at FlashBase makes byte 0 of the image land on the first flash byte, which
    // every erasedFlashHolding comparison assumes.
    return hexFileText(image, BootloaderProtocol::FlashBase);
}

} // namespace

// Qt Test runs each private slot as a test function in declaration order, with init() before each
// one (and before each data row). Every test function therefore gets a fresh folder, fresh board
// flash and a fresh copy of the standard HEX file. Each run starts the built CLI as a separate
// process, configured only through environment variables.
class tst_cli : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void helpAndVersion();
    void list();
    void listWithoutBoards_data();
    void listWithoutBoards();
    void unknownBackend_data();
    void unknownBackend();
    void flash_data();
    void flash();
    void verifyCatchesUnprogrammedBytes();
    void errorExitCodes_data();
    void errorExitCodes();
    void reset();
    void console_data();
    void console();
    void consoleOnTerminalKeepsColours_data();
    void consoleOnTerminalKeepsColours();
    void interruptOnTerminal();
    void terminatedBeforeTheErase_data();
    void terminatedBeforeTheErase();
    void interruptedVerification();
    void consoleWhateverItsInput();
    void consoleLogCannotBeWritten();
    void consoleTlvWithoutFrames_data();
    void consoleTlvWithoutFrames();
    void flashFolderMissing();
    void progressFitsTheTerminal_data();
    void progressFitsTheTerminal();
    void imageLargerThanTheFlash();
    void noEndOfFileRecord();
    void messagesStayAboveTheProgressRows();
    void longRecords_data();
    void longRecords();
    void oneBlockInWords();

private:
    // The four helpers share m_Folder. environment() points the virtual bridge's flash at its
    // "flash" subfolder, writeFile() creates inputs beside it, and flashOf() reads back what a run
    // left there.
    QProcessEnvironment environment(const Boards &boards) const;
    CliResult run(const QStringList &arguments, const Boards &boards);
    QString writeFile(const QString &name, const QByteArray &content);
    QByteArray flashOf(const QString &serialNumber) const;

    // Owned through a pointer so that init() can replace it for each test function. The
    // QTemporaryDir it replaces is destroyed and removes its folder, so no board's flash carries
    // over from one test function to the next.
    std::unique_ptr<QTemporaryDir> m_Folder;
    // What a board's flash must hold, over erased flash, after a successful write of m_HexPath.
    QByteArray m_Image;
    // Full path of firmware.hex inside m_Folder; tests pass it as the CLI's file argument.
    QString m_HexPath;
};

void tst_cli::init()
{
    // Created before the first run, because the virtual bridge saves each board's flash into this
    // folder at the end of a run.
    m_Folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Folder->isValid());
    // The CLI expects the flash folder to exist. flashFolderMissing shows the warning it prints
    // when the folder does not.
    QVERIFY(QDir(m_Folder->path()).mkdir(QStringLiteral("flash")));
    // Seven full blocks and a short one.
    m_Image = testImage(7 * BootloaderProtocol::BlockSize + 100, 0x21);
    // With 256-byte blocks this is 7 * 256 + 100 = 1892 bytes in 8 blocks. flash() expects exactly
    // these counts in the "writing" announcement.
    m_HexPath = writeFile(QStringLiteral("firmware.hex"), hexFileOf(m_Image));
}

QProcessEnvironment tst_cli::environment(const Boards &boards) const
{
    // Starting from the system environment keeps PATH, HOME and the locale. Each insert below
    // replaces any value of the same name the shell already holds, so a developer's own ZELVAN_
    // settings cannot steer a run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("virtual"));
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_BOARDS"), boards.names);
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_SETUP"), boards.setup);
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_TIME"),
                       boards.realTime ? QStringLiteral("real") : QStringLiteral("instant"));
    // Every board's flash is read from and saved to this test function's own folder, so flashOf()
    // sees what this run wrote.
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_FLASH_DIR"),
                       m_Folder->filePath(QStringLiteral("flash")));
    return environment;
}

CliResult tst_cli::run(const QStringList &arguments, const Boards &boards)
{
    QProcess process;
    process.setProcessEnvironment(environment(boards));
    // ZELVAN_CLI_EXE is a string macro holding the path of the built program; it is not defined in
    // this file.
    process.start(QStringLiteral(ZELVAN_CLI_EXE), arguments);
    // Closing standard input gives the CLI end-of-input at once, so no command waits on a pipe the
    // test never writes to.
    process.closeWriteChannel();
    // finishCli waits for the process and returns its exit code and both output streams as a
    // CliResult.
    return finishCli(process);
}

QString tst_cli::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(m_Folder->filePath(name));
    // On a failed open or short write this returns an empty string. Callers pass the result
    // straight on as a file argument without checking it.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return file.fileName();
}

// What the board's flash held when the last run ended (the virtual bridge saves it then).
QByteArray tst_cli::flashOf(const QString &serialNumber) const
{
    // The bridge names each board's saved flash "<serial>.bin". A board that was never saved
    // yields an empty array, which never equals a full flash image, so a missing file fails the
    // comparisons.
    QFile file(m_Folder->filePath(QStringLiteral("flash/%1.bin").arg(serialNumber)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_cli::helpAndVersion()
{
    const CliResult help = run({QStringLiteral("--help")}, Boards{});
    QCOMPARE(help.exitCode, 0);
    // Each command form, option, exit-code header, the "8   interrupted" line and both environment
    // variables must appear somewhere in the top-level help.
    for (const char *word :
         {"list [--json]", "flash FILE.hex [options]", "reset [options]", "console [options]", "--json",
          "--board", "--all", "--verify", "--quiet", "--tlv", "--timestamps", "--log",
          "Exit codes:", "8   interrupted", "ZELVAN_TTY_PORTS", "ZELVAN_TTY_LINES"})
        QVERIFY2(help.out.contains(QLatin1String(word)), word);
    // It fits an 80-column terminal, and so does the man page made from it.
    QVERIFY2(helpFaults(help.out, QStringLiteral("zelvan-cli")).isEmpty(),
             qPrintable(helpFaults(help.out, QStringLiteral("zelvan-cli")).join(QLatin1Char('\n'))));
    // simplified() joins wrapped lines with single spaces, so the phrase is found even when the
    // help breaks it across two lines.
    QVERIFY2(help.out.simplified().contains(QStringLiteral("(flash, unprotect: may be repeated)")),
             qPrintable(help.out));

    // Each command's --help shows that command: its whole synopsis and only its own options, each said as
    // it holds for that command.
    struct CommandHelp
    {
        const char *command;
        const char *synopsis;
        QStringList options;
        QStringList foreign;
    };
    // For each command: the help must start with the synopsis exactly, must contain each entry of
    // options, and must contain no entry of foreign. For example, reset's help must not mention
    // --all or "may be repeated", because reset works on one board.
    const QList<CommandHelp> commands = {
        {"flash",
         "Usage: zelvan-cli flash FILE.hex [--board SERIAL]... [--all] [--verify]",
         {"--board <SERIAL>", "may be repeated", "--all", "--verify", "--quiet", "--allow-no-eof"},
         {"--json", "--seconds", "--size", "Exit codes:", "flash, unprotect"}},
        {"console",
         "Usage: zelvan-cli console [--board SERIAL] [--tlv] [--timestamps] [--log FILE]",
         {"--board <SERIAL>", "--tlv", "--timestamps", "--log <FILE>", "--seconds <N>"},
         {"--verify", "--all", "--allow-no-eof", "may be repeated", "flash, unprotect"}},
        {"reset",
         "Usage: zelvan-cli reset [--board SERIAL]\n",
         {"--board <SERIAL>", "left out with a single board plugged in"},
         {"--all", "--verify", "may be repeated", "flash, unprotect"}},
        {"read",
         "Usage: zelvan-cli read FILE.hex [--board SERIAL] [--size N] [--force]",
         {"--board <SERIAL>", "--size <N>", "--force"},
         {"--all", "--verify", "may be repeated", "flash, unprotect"}},
        {"unprotect",
         "Usage: zelvan-cli unprotect [--read] [--write] [--board SERIAL]... [--all]",
         {"--board <SERIAL>", "may be repeated", "--all", "--yes"},
         {"--verify", "--size", "flash, unprotect"}},
        {"list", "Usage: zelvan-cli list [--json]", {"--json"}, {"--board", "--verify"}},
    };
    // Each command's help is a separate run with no boards.
    for (const CommandHelp &expected : commands) {
        const CliResult commandHelp =
            run({QLatin1String(expected.command), QStringLiteral("--help")}, Boards{});
        QCOMPARE(commandHelp.exitCode, 0);
        // The synopsis must be the very first text, not just present somewhere.
        QVERIFY2(commandHelp.out.startsWith(QLatin1String(expected.synopsis)), qPrintable(commandHelp.out));
        // Words wrapped onto the next line are words all the same.
        const QString words = commandHelp.out.simplified();
        for (const QString &option : expected.options)
            QVERIFY2(words.contains(option), qPrintable(option + QLatin1Char('\n') + commandHelp.out));
        for (const QString &option : expected.foreign)
            QVERIFY2(!words.contains(option), qPrintable(option + QLatin1Char('\n') + commandHelp.out));
        // Command help is held to the same layout rules helpFaults applies to the top-level help.
        QVERIFY2(helpFaults(commandHelp.out, QStringLiteral("zelvan-cli")).isEmpty(),
                 qPrintable(commandHelp.out));
    }

    const CliResult version = run({QStringLiteral("--version")}, Boards{});
    QCOMPARE(version.exitCode, 0);
    // trimmed() drops the trailing newline, so only the text of the version line is compared.
    QCOMPARE(version.out.trimmed(), QStringLiteral("zelvan-cli 1.0.2"));
}

void tst_cli::list()
{
    // Three boards; the second has its own description and is marked busy, to show that listing
    // does not need to open a board.
    const Boards boards{QStringLiteral("ZV000001,ZV000002=Zelvan Maxi,ZV000003"),
                        QStringLiteral("ZV000002:busy")};
    // The plain form is one tab-separated line per board: index, serial, description, in the order
    // the boards were named.
    const CliResult plain = run({QStringLiteral("list")}, boards);
    QCOMPARE(plain.exitCode, 0);
    // A board another program holds is still listed.
    QCOMPARE(
        plain.out,
        QStringLiteral("0\tZV000001\tZelvan Mini\n1\tZV000002\tZelvan Maxi\n2\tZV000003\tZelvan Mini\n"));

    const CliResult json = run({QStringLiteral("list"), QStringLiteral("--json")}, boards);
    QCOMPARE(json.exitCode, 0);
    QJsonParseError error;
    // array() gives an empty array if the text is not a JSON array, so the parse error is checked
    // separately below.
    const QJsonArray list = QJsonDocument::fromJson(json.out.toUtf8(), &error).array();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(list.size(), 3);
    // "device" is the board's position in the list, 1 for the second board, matching the first
    // column of the plain form.
    QCOMPARE(list.at(1).toObject().value(QStringLiteral("device")).toInt(), 1);
    QCOMPARE(list.at(1).toObject().value(QStringLiteral("serial")).toString(), QStringLiteral("ZV000002"));
    QCOMPARE(list.at(1).toObject().value(QStringLiteral("description")).toString(),
             QStringLiteral("Zelvan Maxi"));
}

void tst_cli::listWithoutBoards_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // Text form: nothing on stdout and one notice line on stderr. JSON form: an empty array on
    // stdout and nothing on stderr, so a script parsing the output still gets valid JSON.
    QTest::newRow("text") << QStringList{QStringLiteral("list")} << QString()
                          << QStringLiteral("zelvan-cli: no board is plugged in\n");
    QTest::newRow("json") << QStringList{QStringLiteral("list"), QStringLiteral("--json")}
                          << QStringLiteral("[\n]\n") << QString();
}

// An empty bus is no error: scripts and package checks list boards on machines without any.
void tst_cli::listWithoutBoards()
{
    QFETCH(QStringList, arguments);
    const CliResult result = run(arguments, Boards{});
    QCOMPARE(result.exitCode, 0);
    QTEST(result.out, "out");
    QTEST(result.err, "err");
}

void tst_cli::unknownBackend_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("list") << QStringList{QStringLiteral("list")};
    QTest::newRow("list --json") << QStringList{QStringLiteral("list"), QStringLiteral("--json")};
    QTest::newRow("flash") << QStringList{QStringLiteral("flash"), QStringLiteral("HEX")};
    QTest::newRow("reset") << QStringList{QStringLiteral("reset")};
    QTest::newRow("console") << QStringList{QStringLiteral("console")};
}

// A mistyped back end is a usage error in one line that lists the names, not an empty bus.
void tst_cli::unknownBackend()
{
    QFETCH(QStringList, arguments);
    // m_HexPath is set in init(), which Qt Test calls after the data function has built the rows,
    // so the rows carry the placeholder "HEX" instead.
    arguments.replaceInStrings(QStringLiteral("HEX"), m_HexPath);
    QProcess process;
    QProcessEnvironment environment = this->environment(Boards{QStringLiteral("ZV000001")});
    // Inserted after environment() has set ZELVAN_BRIDGE to virtual, so the misspelled name
    // replaces it.
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("virtal"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZELVAN_CLI_EXE), arguments);
    process.closeWriteChannel();
    const CliResult result = finishCli(process);
    // 2 is the usage-error code, the same as for unknown options and commands in errorExitCodes.
    QCOMPARE(result.exitCode, 2);
    // One line that lists the back ends (more may follow the first three).
    QVERIFY2(result.err.startsWith(QStringLiteral("zelvan-cli: ZELVAN_BRIDGE=\"virtal\" names no bridge back "
                                                  "end; known: usb, virtual, usb-sim")),
             qPrintable(result.err));
    // Exactly one newline, and it comes last, so the whole message is one line.
    QCOMPARE(result.err.count(QLatin1Char('\n')), 1);
    QVERIFY(result.err.endsWith(QLatin1Char('\n')));
    // Nothing on stdout, so nothing can be mistaken for a board list or JSON.
    QCOMPARE(result.out, QString());
}

void tst_cli::flash_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("untouched");
    QTest::newRow("the single board") << QStringLiteral("ZV000001") << QStringList()
                                      << QStringList{QStringLiteral("ZV000001")} << QStringList();
    // ZV000003 is named before ZV000001. The announcement, the per-board lines and the summary
    // must follow the order of --board, not the order the boards are plugged in.
    QTest::newRow("two of three named") << QStringLiteral("ZV000001,ZV000002,ZV000003")
                                        << QStringList{QStringLiteral("--board"), QStringLiteral("ZV000003"),
                                                       QStringLiteral("--board"), QStringLiteral("ZV000001")}
                                        << QStringList{QStringLiteral("ZV000003"), QStringLiteral("ZV000001")}
                                        << QStringList{QStringLiteral("ZV000002")};
    // Serial numbers can be single letters; --all takes every board in plug order.
    QTest::newRow("all four") << QStringLiteral("A,B,C,D") << QStringList{QStringLiteral("--all")}
                              << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                                             QStringLiteral("D")}
                              << QStringList();
    QTest::newRow("all four, verified")
        << QStringLiteral("A,B,C,D") << QStringList{QStringLiteral("--all"), QStringLiteral("--verify")}
        << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}
        << QStringList();
}

void tst_cli::flash()
{
    QFETCH(QString, names);
    QFETCH(QStringList, options);
    QFETCH(QStringList, written);
    QFETCH(QStringList, untouched);
    // --verify changes the per-board line to "written and verified" and the summary result word to
    // "verified".
    const bool verify = options.contains(QStringLiteral("--verify"));

    // No setup string is given, so every board behaves normally and the write must succeed on each
    // one.
    const CliResult result = run(QStringList{QStringLiteral("flash"), m_HexPath} + options, Boards{names});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    // The announcement lists the chosen boards joined by ", " in the same order as written.
    QVERIFY(result.out.startsWith(
        QStringLiteral("zelvan-cli: writing firmware.hex (1892 bytes, 8 blocks) into %1")
            .arg(written.join(QStringLiteral(", ")))));
    // In a pipe: one line per board at its end, then the summary table in the order named.
    const QString word = verify ? QStringLiteral("verified") : QStringLiteral("written");
    // MultilineOption makes ^ and $ match at each line, so every board must have a whole line of
    // its own that ends with its byte count and time.
    for (const QString &serialNumber : written) {
        QVERIFY2(result.out.contains(
                     QRegularExpression(QStringLiteral("^%1: %2 \\(1892 bytes, [0-9.]+ s\\)$")
                                            .arg(serialNumber, verify ? QStringLiteral("written and verified")
                                                                      : QStringLiteral("written")),
                                        QRegularExpression::MultilineOption)),
                 qPrintable(result.out));
        // The image must sit at the start of the flash, with every byte after it erased.
        QCOMPARE(flashOf(serialNumber), erasedFlashHolding(m_Image));
    }
    // The summary begins at the first line that starts with "board ", the table header; mid()
    // keeps everything from its preceding newline.
    const QString summary = result.out.mid(result.out.indexOf(QStringLiteral("\nboard ")));
    QStringList rows = summary.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Columns are padded with spaces, so simplified() reduces the header to its four words before
    // comparing.
    QCOMPARE(rows.takeFirst().simplified(), QStringLiteral("board result time bytes"));
    QCOMPARE(rows.size(), written.size());
    // Row i must name written[i], so the table follows the order the boards were named, and each
    // row ends with the 1892 bytes written.
    for (int i = 0; i < rows.size(); ++i)
        QVERIFY2(rows.at(i).contains(QRegularExpression(
                     QStringLiteral("^%1 +%2 +[0-9.]+ s +1892$").arg(written.at(i), word))),
                 qPrintable(rows.at(i)));
    // A board not named keeps the flash every virtual board starts with: the demo firmware over
    // erased flash.
    for (const QString &serialNumber : untouched)
        QCOMPARE(flashOf(serialNumber), erasedFlashHolding(demoFirmwareImage()));
}

// The fault acknowledges the third block and leaves its cells as they were: a write without --verify
// believes it, a verified write finds the block's first byte.
void tst_cli::verifyCatchesUnprogrammedBytes()
{
    // Both boards get the same condition on their third block. The first run writes only ZV000001;
    // the second writes both with --verify.
    const Boards boards{QStringLiteral("ZV000001,ZV000002"),
                        QStringLiteral("ZV000001:unprogrammed@3,ZV000002:unprogrammed@3")};
    const CliResult unverified = run(
        {QStringLiteral("flash"), QStringLiteral("--board"), QStringLiteral("ZV000001"), m_HexPath}, boards);
    // Exit code 0 although a block is missing, because without --verify the CLI goes by the
    // bootloader's acknowledgements.
    QCOMPARE(unverified.exitCode, 0);
    const QByteArray flash = flashOf(QStringLiteral("ZV000001"));
    QVERIFY(flash != erasedFlashHolding(m_Image));
    // The third block starts at offset 2 * 256 = 512 and remains all 0xFF.
    QCOMPARE(flash.mid(2 * 256, 256), QByteArray(256, char(0xFF)));

    const CliResult verified = run(
        {QStringLiteral("flash"), QStringLiteral("--all"), QStringLiteral("--verify"), m_HexPath}, boards);
    QCOMPARE(verified.exitCode, 1);
    // The address ends in 0x200, offset 512 from the flash start: the first byte of the third
    // block, the first byte read back that differs.
    QVERIFY2(verified.out.contains(QStringLiteral("ZV000002: Bootloader Fail -> Verify Error at 0x08000200")),
             qPrintable(verified.out));
    // The failure also appears as the board's row in the summary table.
    QVERIFY(verified.out.contains(QRegularExpression(QStringLiteral("^ZV000002 +verify failed "),
                                                     QRegularExpression::MultilineOption)));
}

void tst_cli::errorExitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // Placeholders are replaced by real paths in errorExitCodes, because the files are made inside
    // the per-test folder that init() creates after the data function has run.
    const QString hex = QStringLiteral("HEX");
    const QString one = QStringLiteral("ZV000001");
    const QString two = QStringLiteral("ZV000001,ZV000002");

    // Exit code 2: a usage error found before any file or board is looked at.
    QTest::newRow("unknown option") << QStringList{QStringLiteral("list"), QStringLiteral("--bogus")} << one
                                    << QString() << 2 << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("unknown command") << QStringList{QStringLiteral("flush"), hex} << one << QString() << 2
                                     << QStringLiteral("unknown command \"flush\"");
    QTest::newRow("no command") << QStringList() << one << QString() << 2 << QStringLiteral("no command");
    QTest::newRow("option of another command")
        << QStringList{QStringLiteral("list"), QStringLiteral("--verify")} << one << QString() << 2
        << QStringLiteral("list takes no option --verify");
    QTest::newRow("flash without a file") << QStringList{QStringLiteral("flash")} << one << QString() << 2
                                          << QStringLiteral("flash expects one HEX file");
    QTest::newRow("console on two boards")
        << QStringList{QStringLiteral("console"), QStringLiteral("--board"), QStringLiteral("A"),
                       QStringLiteral("--board"), QStringLiteral("B")}
        << one << QString() << 2 << QStringLiteral("console works on one board");
    QTest::newRow("--all with --board")
        << QStringList{QStringLiteral("flash"), QStringLiteral("--all"), QStringLiteral("--board"), one, hex}
        << one << QString() << 2 << QStringLiteral("--all and --board exclude each other");
    // Exit code 3: the given file or log path cannot be opened or used.
    QTest::newRow("file missing") << QStringList{QStringLiteral("flash"), QStringLiteral("nowhere.hex")}
                                  << one << QString() << 3 << QStringLiteral("file not found: nowhere.hex");
    QTest::newRow("file is a folder") << QStringList{QStringLiteral("flash"), QStringLiteral("FOLDER")} << one
                                      << QString() << 3 << QStringLiteral("not a file");
    // The file is 33554433 bytes, one more than MaxHexFileSize. The prefix of the message is
    // matched so the rest of the line may add the limit.
    QTest::newRow("file larger than 32 MiB")
        << QStringList{QStringLiteral("flash"), QStringLiteral("LARGE")} << one << QString() << 3
        << QStringLiteral("too large for a HEX file (33554433 bytes");
    QTest::newRow("log file not writable")
        << QStringList{QStringLiteral("console"), QStringLiteral("--log"), QStringLiteral("FOLDER")} << one
        << QString() << 3 << QStringLiteral("cannot write the log file");
    QTest::newRow("HEX checksum wrong")
        << QStringList{QStringLiteral("flash"), QStringLiteral("BADSUM")} << one << QString() << 4
        << QStringLiteral("with code -6: the checksum of line 2 is wrong (0x%1 in the file, 0x%2 computed)");
    // Exit code 4: the file opens but is no usable HEX file. Codes -3, -5 and -6 come from the
    // parser and appear in the message.
    QTest::newRow("not a HEX file") << QStringList{QStringLiteral("flash"), QStringLiteral("TEXT")} << one
                                    << QString() << 4
                                    << QStringLiteral("with code -3: line 1 does not begin with ':'");
    QTest::newRow("third line no record")
        << QStringList{QStringLiteral("flash"), QStringLiteral("THIRD")} << one << QString() << 4
        << QStringLiteral("with code -3: line 3 does not begin with ':'");
    // A file is refused unless its first three lines are records. This row and the next check the
    // wording when there are fewer than three lines.
    QTest::newRow("two lines") << QStringList{QStringLiteral("flash"), QStringLiteral("TWO")} << one
                               << QString() << 4
                               << QStringLiteral(
                                      "with code -3: it has only 2 lines, and the first three lines "
                                      "of a HEX file begin with ':'");
    QTest::newRow("one line") << QStringList{QStringLiteral("flash"), QStringLiteral("ONE")} << one
                              << QString() << 4
                              << QStringLiteral("with code -3: it has only 1 line, and the first three lines "
                                                "of a HEX file begin with ':'");
    // A file of zero bytes gets its own message, naming the file.
    QTest::newRow("empty file") << QStringList{QStringLiteral("flash"), QStringLiteral("NOTHING")} << one
                                << QString() << 4 << QStringLiteral("nothing.hex is empty");
    // Three valid records that carry no data bytes.
    QTest::newRow("HEX without data") << QStringList{QStringLiteral("flash"), QStringLiteral("EMPTY")} << one
                                      << QString() << 4 << QStringLiteral("holds no data");
    // Exit code 5: the boards asked for cannot be chosen, either because none is plugged in,
    // because several are and none was named, or because a named one is absent.
    QTest::newRow("no board") << QStringList{QStringLiteral("flash"), hex} << QString() << QString() << 5
                              << QStringLiteral("no board is plugged in");
    QTest::newRow("several, none chosen")
        << QStringList{QStringLiteral("reset")} << two << QString() << 5
        << QStringLiteral("2 boards are plugged in, choose with --board SERIAL; "
                          "plugged in: ZV000001 (Zelvan Mini), ZV000002 (Zelvan Mini)");
    QTest::newRow("named board missing")
        << QStringList{QStringLiteral("flash"),   QStringLiteral("--board"),  one,
                       QStringLiteral("--board"), QStringLiteral("ZV000009"), hex}
        << two << QString() << 5 << QStringLiteral("no board ZV000009; plugged in: ZV000001");
    // Exit code 6: the board is in use. The flash and console commands word this differently.
    QTest::newRow("flash busy") << QStringList{QStringLiteral("flash"), hex} << one
                                << QStringLiteral("ZV000001:busy") << 6
                                << QStringLiteral("ZV000001: another program holds the board open");
    QTest::newRow("console busy") << QStringList{QStringLiteral("console")} << one
                                  << QStringLiteral("ZV000001:busy") << 6
                                  << QStringLiteral("the board ZV000001 is busy");
    // A board without the udev rule is no busy board: the user is told what to install.
    QTest::newRow("flash without permission")
        << QStringList{QStringLiteral("flash"), hex} << one << QStringLiteral("ZV000001:no-access") << 9
        << QStringLiteral("no permission to open the board ZV000001: install the udev rule "
                          "60-zelvan-loader.rules");
    QTest::newRow("reset without permission")
        << QStringList{QStringLiteral("reset")} << one << QStringLiteral("ZV000001:no-access") << 9
        << QStringLiteral("no permission to open the board ZV000001: install the udev rule "
                          "60-zelvan-loader.rules");
    // The console's words first, which a user may search for, then plain ones and what to try.
    QTest::newRow("bootloader silent")
        << QStringList{QStringLiteral("flash"), hex} << one << QStringLiteral("ZV000001:no-sync") << 7
        << QStringLiteral("ZV000001: Bootloader Fail -> EnterBootloader Time Error; the bootloader did not "
                          "answer the sync byte after the board was restarted into it: check that the board "
                          "is powered and that BOOT0 and RESET are wired to the bridge (on a serial port's "
                          "RTS and DTR as ZELVAN_TTY_LINES says); zelvan-board-check shows each step; or set "
                          "BOOT0 by hand, press reset and give --no-boot-lines (0 bytes, ");
    // write-nack@4 refuses the fourth block after three were written, giving exit code 1. The
    // message says the erase already happened, so the board is left without firmware.
    QTest::newRow("block refused") << QStringList{QStringLiteral("flash"), hex} << one
                                   << QStringLiteral("ZV000001:write-nack@4") << 1
                                   << QStringLiteral("(after 3 of 8 blocks); the flash was erased; the board "
                                                     "has no firmware until it is written again");
    // With several boards the first board named that was not written gives the code.
    QTest::newRow("first failure named decides")
        << QStringList{QStringLiteral("flash"), QStringLiteral("--all"), hex} << two
        << QStringLiteral("ZV000001:no-sync,ZV000002:busy") << 7
        << QStringLiteral("ZV000002: another program");
}

void tst_cli::errorExitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, names);
    QFETCH(QString, setup);
    QFETCH(QString, message);
    // This directory is the FOLDER placeholder: a path that exists but is no regular file, used
    // both as a HEX file and as a log file.
    QDir(m_Folder->path()).mkdir(QStringLiteral("folder"));
    // A HEX file whose end is followed by zeros up to one byte over the limit.
    const QString large = writeFile(QStringLiteral("large.hex"), hexFileOf(m_Image));
    // QFile::resize pads the file with zero bytes up to one byte over the limit, so the size
    // check, not the parser, has to refuse it.
    QVERIFY(QFile::resize(large, HexFileCheck::MaxHexFileSize + 1));
    const QByteArray hex = hexFileOf(m_Image);
    const int secondLineEnd = hex.indexOf('\n', hex.indexOf('\n') + 1);
    const QByteArray secondLine = hex.mid(hex.indexOf('\n') + 1, secondLineEnd - hex.indexOf('\n') - 2);
    if (message.contains(QLatin1String("%1")))
        message = message.arg(QString::fromLatin1(secondLine.right(2)),
                              QString::number(quint8(QByteArray::fromHex(secondLine.right(2)).at(0) - 1), 16)
                                  .rightJustified(2, QLatin1Char('0'))
                                  .toUpper());
    // Every file is written for every row, even though a row uses at most one of them.
    const QMap<QString, QString> files = {
        {QStringLiteral("LARGE"), large},
        {QStringLiteral("HEX"), m_HexPath},
        {QStringLiteral("FOLDER"), m_Folder->filePath(QStringLiteral("folder"))},
        {QStringLiteral("BADSUM"),
         writeFile(QStringLiteral("badsum.hex"), hexFileOf(m_Image).replace(":10000000", ":10000001"))},
        {QStringLiteral("TEXT"), writeFile(QStringLiteral("notes.hex"), "no records\nhere\nat all\n")},
        {QStringLiteral("THIRD"),
         writeFile(QStringLiteral("third.hex"),
                   hex.left(secondLineEnd + 1) + "# a comment\n" + hex.mid(secondLineEnd + 1))},
        {QStringLiteral("TWO"),
         writeFile(QStringLiteral("two.hex"),
                   hexRecordLine(IntelHexRecord::Data, 0, QByteArray(16, '\x11')) + "\r\n" +
                       hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()) + "\r\n")},
        {QStringLiteral("ONE"), writeFile(QStringLiteral("one.hex"),
                                          hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()) + "\n")},
        {QStringLiteral("NOTHING"), writeFile(QStringLiteral("nothing.hex"), QByteArray())},
        {QStringLiteral("EMPTY"),
         writeFile(QStringLiteral("empty.hex"),
                   hexRecordLine(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray::fromHex("0800")) +
                       "\n" +
                       hexRecordLine(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray::fromHex("0800")) +
                       "\n" + hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()) + "\n")},
    };
    // Placeholders are swapped for paths; every other argument is kept, because value() returns
    // the default when the key is missing.
    for (QString &argument : arguments)
        argument = files.value(argument, argument);

    const CliResult result = run(arguments, Boards{names, setup});
    // finishCli gives -1 when the process crashed or was not done in time, as the failure message
    // says.
    QVERIFY2(result.exitCode != -1, "crashed or hung");
    // out and err are searched together, because per-board failures go to stdout and general
    // errors to stderr.
    QVERIFY2((result.out + result.err).contains(message), qPrintable(result.out + result.err));
    QTEST(result.exitCode, "exitCode");
    // A refused or failed flash never leaves a board with the image half-claimed as written.
    if (arguments.value(0) == QLatin1String("flash") && result.exitCode != 0)
        QVERIFY(flashOf(QStringLiteral("ZV000001")) != erasedFlashHolding(m_Image));
}

void tst_cli::reset()
{
    // With two boards plugged in, --board picks the second, and only that board is reset.
    const CliResult result =
        run({QStringLiteral("reset"), QStringLiteral("--board"), QStringLiteral("ZV000002")},
            Boards{QStringLiteral("ZV000001,ZV000002")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QStringLiteral("zelvan-cli: reset ZV000002\n"));
}

void tst_cli::console_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("options");
    // Each combination of serial or TLV output with and without --timestamps must give the same
    // board text.
    QTest::newRow("serial board") << QString() << QStringList();
    QTest::newRow("TLV board") << QStringLiteral("ZV000001:tlv") << QStringList{QStringLiteral("--tlv")};
    QTest::newRow("serial board, stamped") << QString() << QStringList{QStringLiteral("--timestamps")};
    QTest::newRow("TLV board, stamped")
        << QStringLiteral("ZV000001:tlv")
        << QStringList{QStringLiteral("--tlv"), QStringLiteral("--timestamps")};
}

// In a pipe and in the log file the colour markers are gone; the text is the board's, banner first,
// whether it came as serial text or inside TLV frames. SIGTERM ends the console.
void tst_cli::console()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, options);
    const bool stamped = options.contains(QStringLiteral("--timestamps"));
    // The log is written into the per-test folder so it can be read back after the process ends.
    const QString logPath = m_Folder->filePath(QStringLiteral("console.log"));
    QProcess process;
    process.setProcessEnvironment(environment(Boards{QStringLiteral("ZV000001"), setup}));
    process.start(QStringLiteral(ZELVAN_CLI_EXE),
                  QStringList{QStringLiteral("console"), QStringLiteral("--log"), logPath} + options);
    QByteArray out;
    // The deadline stops the loop if "tick 1" never arrives; the loop also stops if the process
    // exits early.
    const QDeadlineTimer limit(CliRunLimitMs);
    // "tick 1" comes after both banner lines, so by then all the text checked below has been sent.
    while (!out.contains("tick 1") && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    // On Unix terminate() sends SIGTERM. The console must treat it as a normal end and exit with
    // code 0.
    process.terminate();
    const CliResult result = finishCli(process);
    QCOMPARE(result.exitCode, 0);
    // finishCli returns whatever the loop had not yet read, so the two parts together are the
    // whole stdout.
    out += result.out.toUtf8();

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The same checks apply to the piped stdout and to the log file.
    for (const QByteArray &text : {out, log.readAll()}) {
        QVERIFY2(!text.contains('\x1b'), text.constData());
        // With --timestamps every line starts with [hh:mm:ss.mmm] and a space; without it the
        // prefix is empty.
        const QString stamp = stamped ? QStringLiteral("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ") : QString();
        // Without MultilineOption, ^ matches only at the start of the text, so the banner must be
        // the very first output. The lines keep the CR LF endings the board sent.
        QVERIFY2(
            QString::fromLatin1(text).contains(QRegularExpression(
                QStringLiteral("^%1\\*\\*\\* Zelvan board \\*\\*\\*\r\n%1Firmware Zelvan Demo 0.9 started\r\n"
                               "%1\\[ +1000 ms\\] tick 1 ")
                    .arg(stamp))),
            text.constData());
    }
}

void tst_cli::consoleOnTerminalKeepsColours_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("options");
    QTest::newRow("serial board") << QString() << QString();
    QTest::newRow("TLV board") << QStringLiteral("ZV000001:tlv") << QStringLiteral("--tlv");
}

// A terminal gets the markers as the board sent them, for its own colours.
void tst_cli::consoleOnTerminalKeepsColours()
{
    QFETCH(QString, setup);
    QFETCH(QString, options);
    QProcess process;
    process.setProcessEnvironment(environment(Boards{QStringLiteral("ZV000001"), setup}));
    // startOnTerminal runs the command on a terminal rather than a pipe. When options is empty the
    // command ends in a space.
    startOnTerminal(process, QStringLiteral("console %1").arg(options));
    QByteArray out;
    const QDeadlineTimer limit(CliRunLimitMs);
    while (!out.contains("tick 1") && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    // The standard ANSI colour sequences, set colour and then reset, must reach the terminal
    // unchanged around the banner lines.
    QVERIFY2(out.contains("\x1b[34m*** Zelvan board ***\x1b[0m"), out.constData());
    QVERIFY2(out.contains("\x1b[32mFirmware Zelvan Demo 0.9 started\x1b[0m"), out.constData());
    // Ctrl+C on the terminal ends the console normally.
    process.write("\x03");
    // The console ends with 0 on Ctrl+C, where an interrupted flash ends with 8.
    const CliResult result = finishCli(process);
    QCOMPARE(result.exitCode, 0);
}

// Ctrl+C while the blocks go out: the write stops at a block boundary, the board is restarted into its
// firmware and the user is told it is half-written; the flash holds the blocks before the stop.
void tst_cli::interruptOnTerminal()
{
    // 200 blocks of 256 bytes (51200 bytes), written in real time, so the write lasts long enough
    // to be interrupted partway.
    const QByteArray image = testImage(200 * BootloaderProtocol::BlockSize, 0x5A);
    const QString hexPath = writeFile(QStringLiteral("large.hex"), hexFileOf(image));
    QProcess process;
    process.setProcessEnvironment(environment(Boards{QStringLiteral("ZV000001"), QString(), true}));
    startOnTerminal(process, QStringLiteral("flash '%1'").arg(hexPath));
    QByteArray out;
    // Captures the block count each progress row shows.
    const QRegularExpression progress(QStringLiteral("\\] +([0-9]+)/200 blocks"));
    int shown = 0;
    const QDeadlineTimer limit(CliRunLimitMs);
    // Waits until the terminal shows at least 5 blocks done, so the interrupt falls inside the
    // write rather than before it.
    while (shown < 5 && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        // Every row drawn so far matches; the loop keeps the last match, which is the newest
        // count.
        auto matches = progress.globalMatch(QString::fromLatin1(out));
        while (matches.hasNext())
            shown = matches.next().captured(1).toInt();
    }
    // Checking that the count is below 200 shows the write was still running when Ctrl+C was sent.
    QVERIFY2(shown >= 5 && shown < 200, out.constData());
    // The Ctrl+C byte is written to the terminal's input, as a user would type it.
    process.write("\x03");
    const CliResult result = finishCli(process);
    out += result.out.toUtf8();
    // 8 is the "interrupted" exit code the help text lists.
    QCOMPARE(result.exitCode, 8);
    const QRegularExpressionMatch stopped =
        QRegularExpression(
            QStringLiteral("ZV000001: stopped after ([0-9]+) of 200 blocks and restarted into its "
                           "firmware; the board is left half-written"))
            .match(QString::fromLatin1(out));
    QVERIFY2(stopped.hasMatch(), out.constData());
    const int blocks = stopped.captured(1).toInt();
    // The reported count can be higher than the last one shown, because the write continues to the
    // next block boundary and rows drawn later may not have been read.
    QVERIFY(blocks >= shown && blocks < 200);
    QVERIFY(out.contains("interrupted; stopping every board at its next block boundary"));
    // If the stop came after 37 blocks, the first 9472 bytes must equal the image. Everything
    // after must be 0xFF up to Stm32Flash::Size, so none of the earlier firmware survives past the
    // written blocks.
    const int written = blocks * BootloaderProtocol::BlockSize;
    const QByteArray flash = flashOf(QStringLiteral("ZV000001"));
    QCOMPARE(flash.left(written), image.left(written));
    QCOMPARE(flash.mid(written), QByteArray(Stm32Flash::Size - written, char(0xFF)));
}

void tst_cli::terminatedBeforeTheErase_data()
{
    QTest::addColumn<int>("signal");
    // The StopRequest value travels through the data table as an int and is converted back in the
    // test function.
    QTest::newRow("SIGTERM") << int(StopRequest::Terminate);
    // The terminal closed, or the ssh connection dropped.
    QTest::newRow("SIGHUP") << int(StopRequest::HangUp);
}

// A termination signal as soon as the write is announced, in a pipe: the boards are stopped before their
// flash is touched, and every one says so.
void tst_cli::terminatedBeforeTheErase()
{
    QFETCH(int, signal);
    QProcess process;
    // Real time gives the signal a chance to arrive before either board's erase begins.
    process.setProcessEnvironment(environment(Boards{QStringLiteral("ZV000001,ZV000002"), QString(), true}));
    process.start(QStringLiteral(ZELVAN_CLI_EXE),
                  {QStringLiteral("flash"), QStringLiteral("--all"), m_HexPath});
    QByteArray out;
    const QDeadlineTimer limit(CliRunLimitMs);
    // The signal is sent as soon as the "writing" announcement is read.
    while (!out.contains("zelvan-cli: writing") && process.state() != QProcess::NotRunning &&
           !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    // When the platform cannot send this request, the process is killed before skipping so that it
    // does not outlive the test.
    if (!sendStopRequest(process.processId(), StopRequest(signal))) {
        process.kill();
        process.waitForFinished();
        QSKIP(NoStopRequestsHere);
    }
    const CliResult result = finishCli(process);
    out += result.out.toUtf8();
    // Signals give the same exit code, 8, as Ctrl+C.
    QCOMPARE(result.exitCode, 8);
    for (const QString &serialNumber : {QStringLiteral("ZV000001"), QStringLiteral("ZV000002")}) {
        QVERIFY2(out.contains((serialNumber + QStringLiteral(": stopped before")).toUtf8()), out.constData());
        // Stopped before the erase, each board still holds the demo firmware it started with.
        QCOMPARE(flashOf(serialNumber), erasedFlashHolding(demoFirmwareImage()));
    }
}

// Ctrl+C while the flash is read back: the board was written whole, and only the check was cut short.
// The bar follows the read-back.
void tst_cli::interruptedVerification()
{
    // 120 blocks in real time, so the read-back for --verify lasts long enough to be interrupted.
    const QByteArray image = testImage(120 * BootloaderProtocol::BlockSize, 0x3C);
    const QString hexPath = writeFile(QStringLiteral("verified.hex"), hexFileOf(image));
    QProcess process;
    process.setProcessEnvironment(environment(Boards{QStringLiteral("ZV000001"), QString(), true}));
    startOnTerminal(process, QStringLiteral("flash --verify '%1'").arg(hexPath));
    QByteArray out;
    // Only rows that also say "verifying" match, so the counts collected are read-back progress,
    // not write progress.
    const QRegularExpression readBack(QStringLiteral("\\] +([0-9]+)/120 blocks .*verifying"));
    int shown = 0;
    const QDeadlineTimer limit(CliRunLimitMs);
    while (shown < 5 && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        auto matches = readBack.globalMatch(QString::fromLatin1(out));
        while (matches.hasNext())
            shown = matches.next().captured(1).toInt();
    }
    // At least 5 and fewer than 120 blocks read back means the check was interrupted partway.
    QVERIFY2(shown >= 5 && shown < 120, out.constData());
    process.write("\x03");
    const CliResult result = finishCli(process);
    out += result.out.toUtf8();
    QCOMPARE(result.exitCode, 8);
    QVERIFY2(
        QRegularExpression(QStringLiteral("ZV000001: written; the check was interrupted after [0-9]+ of 120 "
                                          "blocks read back"))
            .match(QString::fromLatin1(out))
            .hasMatch(),
        out.constData());
    // The write itself finished, so the board must not be reported as half-written.
    QVERIFY2(!out.contains("half-written"), out.constData());
    // The whole image is on the board even though the check stopped.
    QCOMPARE(flashOf(QStringLiteral("ZV000001")), erasedFlashHolding(image));
}

// Started from cron or a service, standard input is /dev/null: the console still runs, here for the time
// --seconds gives it.
void tst_cli::consoleWhateverItsInput()
{
    QProcess process;
    process.setProcessEnvironment(environment(Boards{QStringLiteral("ZV000001")}));
    // The null device as standard input gives the console immediate end-of-input, as under cron or
    // a service.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral(ZELVAN_CLI_EXE),
                  {QStringLiteral("console"), QStringLiteral("--seconds"), QStringLiteral("2")});
    // --seconds 2 ends the console by itself, so no signal is sent.
    const CliResult result = finishCli(process);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(QStringLiteral("*** Zelvan board ***")),
             qPrintable(result.out + result.err));

    // A value for --seconds that is not a number is a usage error, code 2.
    const CliResult bad =
        run({QStringLiteral("console"), QStringLiteral("--seconds"), QStringLiteral("soon")},
            Boards{QStringLiteral("ZV000001")});
    QCOMPARE(bad.exitCode, 2);
}

// A log on a full disk ends the console with the reason instead of losing the output unnoticed.
void tst_cli::consoleLogCannotBeWritten()
{
    // /dev/full exists on Linux; every write to it fails with "no space left on device".
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");
    // 30 seconds caps the run if the failed write were not noticed.
    const CliResult result = run({QStringLiteral("console"), QStringLiteral("--seconds"),
                                  QStringLiteral("30"), QStringLiteral("--log"), QStringLiteral("/dev/full")},
                                 Boards{QStringLiteral("ZV000001")});
    // 3, the same code as a log path that cannot be opened in errorExitCodes.
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains(QStringLiteral("cannot write the log file /dev/full")),
             qPrintable(result.err));
}

void tst_cli::consoleTlvWithoutFrames_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("notice");
    QTest::newRow("serial board") << QString() << true;
    QTest::newRow("TLV board") << QStringLiteral("ZV000001:tlv") << false;
}

// --tlv on a board that sends plain text would show nothing at all; the user is told once why.
void tst_cli::consoleTlvWithoutFrames()
{
    QFETCH(QString, setup);
    QFETCH(bool, notice);
    // Real time with --seconds 4 lets the board's output arrive over several seconds, giving the
    // notice a chance to repeat if it were not limited to once.
    const CliResult result = run({QStringLiteral("console"), QStringLiteral("--tlv"),
                                  QStringLiteral("--seconds"), QStringLiteral("4")},
                                 Boards{QStringLiteral("ZV000001"), setup, true});
    QCOMPARE(result.exitCode, 0);
    // The notice appears exactly once for a board sending plain text, and never for a board that
    // sends TLV frames.
    QCOMPARE(result.err.count(QStringLiteral("the board's output holds no TLV frames")), notice ? 1 : 0);
}

// A flash folder that is not there keeps no flash: said at the start, not found out after the write.
void tst_cli::flashFolderMissing()
{
    QProcess process;
    QProcessEnvironment environment = this->environment(Boards{QStringLiteral("ZV000001")});
    const QString missing = m_Folder->filePath(QStringLiteral("no-such-folder"));
    // Replaces the folder that environment() set with a path that does not exist.
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_FLASH_DIR"), missing);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZELVAN_CLI_EXE), {QStringLiteral("list")});
    const CliResult result = finishCli(process);
    // list still succeeds. The warning goes to stderr and names the variable and the missing path.
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(QStringLiteral("ZELVAN_VIRTUAL_FLASH_DIR=\"%1\"").arg(missing)),
             qPrintable(result.err));
}

void tst_cli::progressFitsTheTerminal_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("serialNumber");
    QTest::newRow("80 columns") << 80 << QStringLiteral("ZV000001");
    QTest::newRow("80 columns, long serial number") << 80 << QStringLiteral("ZELVAN-BENCH-BOARD-0000000042");
    QTest::newRow("60 columns") << 60 << QStringLiteral("ZV000001");
}

// Every progress row fits the terminal's width, or each redraw would scroll the screen.
void tst_cli::progressFitsTheTerminal()
{
    QFETCH(int, columns);
    QFETCH(QString, serialNumber);
    QProcess process;
    process.setProcessEnvironment(environment(Boards{serialNumber}));
    // The extra argument sets the terminal width in columns.
    startOnTerminal(process, QStringLiteral("flash --verify '%1'").arg(m_HexPath), columns);
    const CliResult result = finishCli(process);
    QCOMPARE(result.exitCode, 0);
    int rows = 0;
    QSet<int> barWidths;
    // What follows each line clear up to its line end is a row as drawn.
    for (QString row : result.out.split(QStringLiteral("\r\x1b[2K")).mid(1)) {
        // A piece runs on to later text, so it is cut at the first newline and any carriage return
        // before it is removed.
        row = row.left(row.indexOf(QLatin1Char('\n')));
        if (row.endsWith(QLatin1Char('\r')))
            row.chop(1);
        // Only pieces containing " blocks" are progress rows; other pieces are skipped.
        if (!row.contains(QStringLiteral(" blocks")))
            continue;
        ++rows;
        // The row must be strictly narrower than the terminal.
        QVERIFY2(row.size() < columns, qPrintable(QStringLiteral("%1 columns: %2").arg(row.size()).arg(row)));
        // For "ZV000001 [####    ] 3/8 blocks", " [" is at 8 and "] " at 8 + 2 + width, so the
        // difference minus 2 is the number of characters inside the brackets.
        barWidths.insert(row.indexOf(QStringLiteral("] ")) - row.indexOf(QStringLiteral(" [")) - 2);
    }
    QVERIFY2(rows > 0, qPrintable(result.out));
    // A bar that changed its width from one drawing to the next would jump under the user's eyes.
    QVERIFY2(barWidths.size() == 1, qPrintable(result.out));
}

namespace {

// The screen a terminal of `columns` columns shows after the text: the cursor moves and clears that the
// progress rows use, lines that wrap at the last column, colours ignored.
QStringList screenOf(const QString &text, int columns)
{
    // The screen starts as one empty row, with the cursor at row 0, column 0.
    QStringList screen{QString()};
    int row = 0;
    int column = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A carriage return moves to column 0 of the same row.
        if (c == QLatin1Char('\r')) {
            column = 0;
        } else if (c == QLatin1Char('\n')) {
            ++row;
            if (row == screen.size())
                screen.append(QString());
        } else if (c == QLatin1Char('\x1b') && text.mid(i + 1, 1) == QLatin1String("[")) {
            int end = i + 2;
            // Parameter characters run up to the first letter, which names the command. For
            // ESC[2K, the argument is "2" and the command is 'K'.
            while (end < text.size() && !text.at(end).isLetter())
                ++end;
            const QString argument = text.mid(i + 2, end - i - 2);
            const QChar command = end < text.size() ? text.at(end) : QChar();
            // 'A' moves up by its argument, or by 1 when there is none, and never above row 0.
            if (command == QLatin1Char('A'))
                row = qMax(0, row - qMax(1, argument.toInt()));
            else if (command == QLatin1Char('K') && argument == QLatin1String("2"))
                screen[row].clear();
            else if (command == QLatin1Char('J')) {
                screen[row].truncate(column);
                while (screen.size() > row + 1)
                    screen.removeLast();
            }
            // The loop's ++i then continues after the command letter.
            i = end;
        } else {
            // Wrapping is deferred, as in a terminal. On 80 columns the 80th character fills
            // column 79 and leaves the cursor at 80; the row changes only when an 81st character
            // arrives.
            if (column == columns) {
                column = 0;
                ++row;
                if (row == screen.size())
                    screen.append(QString());
            }
            QString &line = screen[row];
            // Writing beyond the text already in the row first pads it with spaces up to the
            // cursor.
            if (line.size() < column)
                line += QString(column - line.size(), QLatin1Char(' '));
            // The character replaces whatever is at the cursor, or is appended at the end of the
            // row.
            line.replace(column, 1, c);
            ++column;
        }
    }
    return screen;
}

} // namespace

// On a terminal of 80 columns, a message that a board's bridge prints while the rows are drawn (a CP2102
// cannot drive the boot lines) stays readable above the rows, and every board keeps one row, with how it
// ended: no row of an earlier redraw ("opening") is left behind.
void tst_cli::messagesStayAboveTheProgressRows()
{
    QProcess process;
    QProcessEnvironment environment = this->environment(
        Boards{QStringLiteral("ZV000001,ZV000002"), QStringLiteral("ZV000001:part=cp2102")});
    // The usb-sim bridge replaces the virtual one that environment() set; it is the bridge that
    // prints the device message.
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("usb-sim"));
    process.setProcessEnvironment(environment);
    startOnTerminal(process, QStringLiteral("flash --all --verify '%1'").arg(m_HexPath), 80);
    const CliResult result = finishCli(process);
    // Exit code 1, because ZV000001 ends without a write ("no boot lines") while ZV000002 is
    // verified.
    QCOMPARE(result.exitCode, 1);
    // Replaying the output through screenOf applies every cursor move and clear, so only what a
    // user would finally see is checked.
    const QStringList screen = screenOf(result.out, 80);
    const QString shown = screen.join(QLatin1Char('\n'));
    QVERIFY2(shown.contains(QStringLiteral("USB device 1-1: a CP2102 cannot drive BOOT0/RESET")),
             qPrintable(shown));
    // An "opening" row still on the screen would be a row from an earlier redraw that was never
    // cleared.
    QVERIFY2(!shown.contains(QStringLiteral("opening")), qPrintable(shown));
    // Exactly one row per board must remain, and it must end with that board's final state.
    const QStringList first = screen.filter(QRegularExpression(QStringLiteral("^ZV000001 \\[")));
    const QStringList second = screen.filter(QRegularExpression(QStringLiteral("^ZV000002 \\[")));
    QVERIFY2(first.size() == 1 && first.first().endsWith(QStringLiteral("no boot lines")), qPrintable(shown));
    QVERIFY2(second.size() == 1 && second.first().endsWith(QStringLiteral("verified")), qPrintable(shown));
    // The message comes before the rows.
    QVERIFY(shown.indexOf(QStringLiteral("USB device 1-1")) < shown.indexOf(QStringLiteral("ZV000001 [")));
}

// 16 bytes at 0x08020000 lie one block beyond the 128 KiB of the part with product ID 0x0410: the
// board is refused before its erase and keeps its firmware.
void tst_cli::imageLargerThanTheFlash()
{
    // Records: extended address 0x0800, 16 bytes at 0x08000000, extended address 0x0802, 16 bytes
    // at 0x08020000. The span from the flash start is 0x20000 + 16 = 131088 bytes, against 131072
    // (128 KiB).
    const QString hexPath =
        writeFile(QStringLiteral("toolarge.hex"),
                  hexRecordLine(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray::fromHex("0800")) +
                      "\n" + hexRecordLine(IntelHexRecord::Data, 0, QByteArray(16, '\x11')) + "\n" +
                      hexRecordLine(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray::fromHex("0802")) +
                      "\n" + hexRecordLine(IntelHexRecord::Data, 0, QByteArray(16, '\x22')) + "\n" +
                      hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()) + "\n");
    const CliResult result = run({QStringLiteral("flash"), hexPath}, Boards{QStringLiteral("ZV000001")});
    // 4, the image does not fit. This is found from the file and the part before anything is
    // written.
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.out.contains(QRegularExpression(QStringLiteral("^ZV000001: .*131088 .*131072 .*0x0410"),
                                                    QRegularExpression::MultilineOption)),
             qPrintable(result.out + result.err));
    // Because the refusal comes before the erase, there must be no mention of erasing.
    QVERIFY(!result.out.contains(QStringLiteral("the flash was erased")));
    QCOMPARE(flashOf(QStringLiteral("ZV000001")), erasedFlashHolding(demoFirmwareImage()));
}

// A HEX file without its end-of-file record, as a download or a copy cut short leaves it: refused before
// any board is touched, unless the user says the file is whole.
void tst_cli::noEndOfFileRecord()
{
    QByteArray hex = hexFileOf(m_Image);
    // Removes the end-of-file record line and its two-character line end.
    hex.chop(hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()).size() + 2);
    const QString cutPath = writeFile(QStringLiteral("cut.hex"), hex);
    const Boards board{QStringLiteral("ZV000001")};

    const CliResult refused = run({QStringLiteral("flash"), cutPath}, board);
    // 4, refused by the file check, before any board is opened.
    QCOMPARE(refused.exitCode, 4);
    QVERIFY2(refused.err.contains(QStringLiteral("no end-of-file record: the file may be cut short")),
             qPrintable(refused.err));
    // The refusal names --allow-no-eof as the way to accept the file.
    QVERIFY2(refused.err.contains(QStringLiteral("--allow-no-eof")), qPrintable(refused.err));
    QCOMPARE(flashOf(QStringLiteral("ZV000001")), erasedFlashHolding(demoFirmwareImage()));

    const CliResult allowed =
        run({QStringLiteral("flash"), QStringLiteral("--allow-no-eof"), cutPath}, board);
    // The same file is accepted with --allow-no-eof and written in full.
    QVERIFY2(allowed.exitCode == 0, qPrintable(allowed.out + allowed.err));
    QCOMPARE(flashOf(QStringLiteral("ZV000001")), erasedFlashHolding(m_Image));
}

// Records up to the 255 data bytes the format allows, in any mix and with gaps, as toolchains write them.
QByteArray longRecordHexFile(const QByteArray &image, const QList<int> &lengths)
{
    // The extended-address record makes each record's 16-bit offset relative to the flash base.
    QByteArray text =
        hexRecordLine(IntelHexRecord::ExtendedLinearAddress, 0, QByteArray::fromHex("0800")) + "\r\n";
    int at = 0;
    // Record lengths repeat through the list. With the mixed list, the records are 1, 19, 64, 255,
    // 16, 200, 33, then 1, 19, and so on.
    for (int i = 0; at < image.size(); ++i) {
        // The last record is cut to the bytes that remain.
        const int length = qMin(lengths.at(i % lengths.size()), image.size() - at);
        // A run of 0xFF is left out of the file, as a gap.
        if (image.mid(at, length) != QByteArray(length, char(0xFF)))
            text += hexRecordLine(IntelHexRecord::Data, quint16(at), image.mid(at, length)) + "\r\n";
        // at advances for skipped runs too, so the next record keeps its true offset and the gap
        // stays a gap.
        at += length;
    }
    return text + hexRecordLine(IntelHexRecord::EndOfFile, 0, QByteArray()) + "\r\n";
}

void tst_cli::longRecords_data()
{
    QTest::addColumn<QList<int>>("lengths");
    QTest::newRow("32-byte records") << QList<int>{32};
    QTest::newRow("255-byte records") << QList<int>{255};
    // Lengths from 1 up to 255, with records crossing block boundaries at different points.
    QTest::newRow("lengths mixed, 1 to 255") << QList<int>{1, 19, 64, 255, 16, 200, 33};
}

// Every valid record length is written, byte for byte; the window's conversion is handed the same image.
void tst_cli::longRecords()
{
    QFETCH(QList<int>, lengths);
    // 9000 bytes with a 700-byte run of 0xFF at 3000..3699. Records that fall wholly inside the
    // run are left out of the file.
    QByteArray image = testImage(9000, 0x33);
    image.replace(3000, 700, QByteArray(700, char(0xFF)));
    const QString path = writeFile(QStringLiteral("long.hex"), longRecordHexFile(image, lengths));
    const CliResult written =
        run({QStringLiteral("flash"), QStringLiteral("--verify"), path}, Boards{QStringLiteral("ZV000001")});
    QVERIFY2(written.exitCode == 0, qPrintable(written.out + written.err));
    // The count includes the gap: 9000 bytes is 35 full 256-byte blocks plus 40 bytes, so 36
    // blocks.
    QVERIFY2(written.out.startsWith(QStringLiteral("zelvan-cli: writing long.hex (9000 bytes, 36 blocks)")),
             qPrintable(written.out));
    // The gap must read back as erased flash, byte for byte like the rest.
    QCOMPARE(flashOf(QStringLiteral("ZV000001")), erasedFlashHolding(image));

    // A long record that is broken is refused as a short one is, with its line.
    QByteArray broken = longRecordHexFile(image, lengths);
    const int third = broken.indexOf('\n', broken.indexOf('\n') + 1) + 1;
    // In a record line, ':' is at 0, the length at 1–2, the address at 3–6, the type at 7–8, and
    // data from 9. Index 12 is the second digit of the second data byte. Changing it leaves the
    // line well-formed but its checksum wrong, so the parser reports -6.
    broken[third + 12] = broken.at(third + 12) == '0' ? '1' : '0';
    const CliResult refused = run({QStringLiteral("flash"), writeFile(QStringLiteral("broken.hex"), broken)},
                                  Boards{QStringLiteral("ZV000002")});
    QCOMPARE(refused.exitCode, 4);
    QVERIFY2(refused.err.contains(QStringLiteral("with code -6: the checksum of line 3 is wrong")),
             qPrintable(refused.err));
    // A line longer than any record is malformed.
    const CliResult tooLong = run(
        {QStringLiteral("flash"),
         writeFile(QStringLiteral("toolong.hex"),
                   longRecordHexFile(image.left(100), {100}).replace("\r\n:00000001", "00\r\n:00000001"))},
        Boards{QStringLiteral("ZV000002")});
    QCOMPARE(tooLong.exitCode, 4);
    QVERIFY2(tooLong.err.contains(QStringLiteral("with code -5: line 2 is malformed")),
             qPrintable(tooLong.err));
    // Neither refused file reached the board; it keeps the demo firmware.
    QCOMPARE(flashOf(QStringLiteral("ZV000002")), erasedFlashHolding(demoFirmwareImage()));
}

// Counts of one are written in the singular.
void tst_cli::oneBlockInWords()
{
    // 100 bytes fill less than one 256-byte block, so the count is exactly 1.
    const QByteArray image = testImage(100, 0x44);
    const CliResult result =
        run({QStringLiteral("flash"), writeFile(QStringLiteral("tiny.hex"), hexFileOf(image))},
            Boards{QStringLiteral("ZV000001")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    // The announcement must say "1 block", not "1 blocks".
    QVERIFY2(result.out.startsWith(QStringLiteral("zelvan-cli: writing tiny.hex (100 bytes, 1 block) into ")),
             qPrintable(result.out));
}

// QTEST_GUILESS_MAIN provides main() with a QCoreApplication and runs every test function of
// tst_cli.
QTEST_GUILESS_MAIN(tst_cli)
#include "tst_cli.moc"
