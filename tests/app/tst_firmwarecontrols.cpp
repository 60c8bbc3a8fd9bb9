// The firmware controls of the main window on the virtual board: the built-in firmware button,
// programming requests raised through the shared-memory block, and which instance serves the block.
#include "LoaderWindow.h"
#include "tests/support/Fifo.h"
#include "tests/support/TempAppData.h"

#include <QErrorMessage>
#include <QFile>
#include <QOperatingSystemVersion>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>
#include <memory>

namespace {
constexpr int Patience = 60000;

QByteArray resource(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Data bytes of a gap-free HEX file from the flash base, in file order.
QByteArray imageOf(const QByteArray &hex)
{
    QByteArray image;
    for (const QByteArray &line : hex.split('\n')) {
        const QByteArray record = QByteArray::fromHex(line.trimmed().mid(1));
        if (record.size() > 4 && record.at(3) == 0)
            image += record.mid(4, quint8(record.at(0)));
    }
    return image;
}

bool flashHolds(const VirtualBoard &board, const QByteArray &image)
{
    const QByteArray flash = board.flash();
    return flash.startsWith(image) &&
           flash.mid(image.size()).count(char(0xFF)) == flash.size() - image.size();
}

// A copy of a built-in HEX file in a folder of the test's own, as a requesting program names it.
class HexCopy
{
public:
    explicit HexCopy(const QString &resourcePath)
        : m_Hex(resource(resourcePath)), m_Path(m_Folder.filePath(QFileInfo(resourcePath).fileName()))
    {
        QFile file(m_Path);
        m_Written = file.open(QIODevice::WriteOnly) && file.write(m_Hex) == m_Hex.size();
    }
    bool isValid() const { return m_Written; }
    QString path() const { return m_Path; }
    QByteArray image() const { return imageOf(m_Hex); }

private:
    QTemporaryDir m_Folder;
    const QByteArray m_Hex;
    const QString m_Path;
    bool m_Written = false;
};

bool instanceDialogShown(const ZelvanFirmwareLoader &window)
{
    for (const QErrorMessage *dialog : window.findChildren<QErrorMessage *>()) {
        const auto *text = dialog->findChild<QTextEdit *>();
        if (dialog->isVisible() && text && text->toPlainText() == QLatin1String("A instance is allready run"))
            return true;
    }
    return false;
}

// A loader program of its own on one virtual board, ZV000009, with its application data in dataHome. Its
// settings name that board as the last one connected, so it connects by itself.
// The loader started as a program finds its settings in XDG_DATA_HOME; on Windows it keeps them in the
// user's own roaming folder, which no variable moves and a test must not write.
constexpr char SettingsNotMovable[] =
    "a loader started as a program reads the user's own settings on Windows";

bool loaderSettingsMovable()
{
    return QOperatingSystemVersion::currentType() != QOperatingSystemVersion::Windows;
}

void startLoaderProcess(QProcess &process, const QString &dataHome)
{
    QDir().mkpath(dataHome + QStringLiteral("/zelvan-loader"));
    QFile settings(dataHome + QStringLiteral("/zelvan-loader/Settings.xml"));
    if (settings.open(QIODevice::WriteOnly))
        settings.write("<?xml version=\"1.0\"?>\n<Settings>\n"
                       "    <SettingsPathHexFile></SettingsPathHexFile>\n"
                       "    <SettingsUsbDevName>Zelvan Mini [0xZV000009]</SettingsUsbDevName>\n"
                       "    <SettingsDebugComMode> 0</SettingsDebugComMode>\n</Settings>\n");
    settings.close();
    // A block left behind by an earlier run is let go, so that the block seen is the new loader's.
    QSharedMemory left{QLatin1String(ProgrammerBlockKey)};
    if (left.attach())
        left.detach();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ZELVAN_BRIDGE"), QStringLiteral("virtual"));
    environment.insert(QStringLiteral("ZELVAN_VIRTUAL_BOARDS"), QStringLiteral("ZV000009=Zelvan Mini"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZELVAN_LOADER_EXE), QStringList());
}

// The block as a third program sees it; attaches on first use.
class BlockObserver
{
public:
    template <typename Read> auto read(Read readField)
    {
        if (!m_Memory.isAttached())
            m_Memory.attach();
        m_Memory.lock();
        const auto value = m_Memory.isAttached()
                               ? readField(*static_cast<const ProgrammerBlock *>(m_Memory.constData()))
                               : decltype(readField(ProgrammerBlock()))();
        m_Memory.unlock();
        return value;
    }
    bool marked()
    {
        return read([](const ProgrammerBlock &b) { return b.StatusDebugMonitor != 0; });
    }
    QString deviceName()
    {
        return read([](const ProgrammerBlock &b) {
            return b.StatusZelvanConnection != 0 ? QString::fromUtf8(b.NameOfConnectedDevice) : QString();
        });
    }

private:
    QSharedMemory m_Memory{QLatin1String(ProgrammerBlockKey)};
};

bool blockMarked(LoaderWindow &loader)
{
    return loader.onBlock([](ProgrammerBlock &b) { return b.StatusDebugMonitor != 0; });
}
} // namespace

class TestFirmwareControls : public QObject
{
    Q_OBJECT
private slots:
    void tessunButtonServesOncePerConnection();
    void bootLinesThatCannotBeDrivenAreExplained_data();
    void bootLinesThatCannotBeDrivenAreExplained();
    void requestWithABoardWritesItsFile();
    void requestWithoutABoardFails();
    void requestIntoAProtectedBoardNamesTheProtection();
    void requestWhileAButtonWriteRunsIsRefused();
    void buttonDuringARequestedWriteLeavesTheBlockToIt();
    void requestRaisedAgainForAnotherFileGetsNoForeignResult();
    void requestForAFileThatCannotBeReadIsRefused_data();
    void requestForAFileThatCannotBeReadIsRefused();
    void onlyTheFirstInstanceServesTheBlock();
    void markOfAKilledInstanceIsStale();
    void requesterLearnsOfALoaderKilledDuringItsWrite();
};

void TestFirmwareControls::tessunButtonServesOncePerConnection()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    QAbstractButton *tessun = loader.button("m_pBTessun");
    QVERIFY(tessun->isEnabled());

    tessun->click();
    QVERIFY(!tessun->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);
    QVERIFY(flashHolds(board, imageOf(resource(QStringLiteral(":/hex/TessunFix_1_0_31.hex")))));
    QVERIFY(loader.console().contains(QLatin1String("Write Firmware File:")));
    QVERIFY(!tessun->isEnabled());
    // The board restarted into its new firmware and says so.
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("TessunFix 1.0.31")), Patience);

    loader.button("m_pBConnect")->click();
    QVERIFY(!tessun->isEnabled());
    QVERIFY(loader.connectRow(0));
    QVERIFY(tessun->isEnabled());
}

void TestFirmwareControls::bootLinesThatCannotBeDrivenAreExplained_data()
{
    QTest::addColumn<QString>("control");       // what the user does: reset, tessun or request
    QTest::addColumn<bool>("latchRefused");     // the bridge refuses every latch write
    QTest::addColumn<bool>("bootloaderSilent"); // the board's bootloader never answers the sync byte
    QTest::addColumn<QStringList>("lines");     // the window's lines, in their order
    QTest::addColumn<QString>("advice");        // the line after them; empty: none about boot lines

    const QString refusal = QStringLiteral(
        "the bridge refused to drive RESET (SI_FUNCTION_NOT_SUPPORTED); set BOOT0 by hand (its jumper), "
        "press reset and give zelvan-cli flash, read or unprotect --no-boot-lines; or wire RESET and BOOT0 "
        "to the port's RTS and DTR; or use a bridge with GPIO pins for them (CP2102N, CP2104)");
    const QStringList writeWithoutLines = {
        QStringLiteral("Bootloader Fail -> RESET not driven: SI_FUNCTION_NOT_SUPPORTED"),
        QStringLiteral("ERROR Bootloader")};
    QTest::newRow("reset, no boot lines")
        << "reset" << true << false << QStringList{QStringLiteral("Reset Zelvan Mini [0xZV000001]")}
        << QStringLiteral("Reset Fail -> ") + refusal;
    QTest::newRow("Prog as Tessun, no boot lines")
        << "tessun" << true << false << writeWithoutLines << QStringLiteral("Bootloader Hint -> ") + refusal;
    QTest::newRow("request, no boot lines")
        << "request" << true << false << writeWithoutLines << QStringLiteral("Bootloader Hint -> ") + refusal;
    // The line is for boot lines alone: a reset that went through and a bootloader that does not answer
    // get none.
    QTest::newRow("reset, lines driven")
        << "reset" << false << false << QStringList{QStringLiteral("Reset Zelvan Mini [0xZV000001]")}
        << QString();
    QTest::newRow("Prog as Tessun, bootloader silent")
        << "tessun" << false << true
        << QStringList{QStringLiteral("Bootloader Fail -> EnterBootloader Time Error"),
                       QStringLiteral("ERROR Bootloader")}
        << QString();
}

// A bridge that cannot drive BOOT0 and RESET: the window's lines stay as they are, and one line more
// tells why and what to do, in the words of the command-line tools.
void TestFirmwareControls::bootLinesThatCannotBeDrivenAreExplained()
{
    QFETCH(QString, control);
    QFETCH(bool, latchRefused);
    QFETCH(bool, bootloaderSilent);
    QFETCH(QStringList, lines);
    QFETCH(QString, advice);
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    if (bootloaderSilent) {
        Stm32BootloaderFaults::Rule silence;
        silence.step = Stm32BootloaderFaults::Step::Sync;
        silence.reaction = Stm32BootloaderFaults::Reaction::Silence;
        Stm32BootloaderFaults faults;
        faults.rules.append(silence);
        board.setBootloaderFaults(faults);
    }
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    if (latchRefused)
        boards.bridge().injectStatus(BridgeOperation::WriteLatch, Bridge::FunctionNotSupported, -1);
    const QByteArray flashBefore = board.flash();
    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_31.hex"));
    QVERIFY(hex.isValid());

    if (control == QLatin1String("reset"))
        loader.button("m_pBResetZV")->click();
    else if (control == QLatin1String("tessun"))
        loader.button("m_pBTessun")->click();
    else
        loader.raiseRequest(hex.path());
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(lines.last()), Patience);
    // What the window shows of one action arrives in one drain of its console.
    QTest::qWait(200);
    const QString console = loader.console();
    int at = 0;
    for (const QString &line : lines) {
        const int found = console.indexOf(QLatin1Char('\n') + line + QLatin1Char('\n'), at);
        QVERIFY2(found >= 0 || console.endsWith(QLatin1Char('\n') + line),
                 qPrintable(line + "\n---\n" + console));
        at = found >= 0 ? found + 1 : console.size();
    }
    if (advice.isEmpty()) {
        QVERIFY2(!console.contains(QLatin1String("--no-boot-lines")), qPrintable(console));
    } else {
        QVERIFY2(console.indexOf(QLatin1Char('\n') + advice, at) >= 0, qPrintable(console));
        QCOMPARE(console.count(QLatin1String("--no-boot-lines")), 1);
    }
    if (control == QLatin1String("request")) {
        QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultFailure, Patience);
        loader.withdrawRequest();
    }
    if (control != QLatin1String("reset"))
        QCOMPARE(board.flash(), flashBefore);
}

void TestFirmwareControls::requestWithABoardWritesItsFile()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));

    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());

    loader.raiseRequest(hex.path());
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultSuccess, Patience);
    QVERIFY(flashHolds(board, hex.image()));
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);

    // Withdrawing the request puts the block back to idle.
    loader.withdrawRequest();
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultNone, Patience);
}

void TestFirmwareControls::requestWithoutABoardFails()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    LoaderWindow loader(boards);

    loader.raiseRequest(QStringLiteral("/no/such/file.hex"));
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultFailure, Patience);
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("ERROR Bootloader")), Patience);
    QVERIFY(loader.console().contains(QLatin1String("Bootloader Fail -> Device not connected!!")));
}

// The refused erase fails the write as before (-1), and the window's console says what is the likely cause.
void TestFirmwareControls::requestIntoAProtectedBoardNamesTheProtection()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    Stm32Protection protection;
    protection.writeProtectedUnits = 1u << 7;
    board.setProtection(protection);
    const QByteArray flashBefore = board.flash();
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));

    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());

    loader.raiseRequest(hex.path());
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultFailure, Patience);
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("ERROR Bootloader")), Patience);
    const QString console = loader.console();
    const int failure =
        console.indexOf(QLatin1String("Bootloader Fail -> Time Error SM_FW_GlobalEraseReceive"));
    const int hint = console.indexOf(QLatin1String(
        "Bootloader Hint -> the STM32's read or write protection is the likely cause; zelvan-cli "
        "unprotect lifts it (and erases the board)"));
    QVERIFY2(failure >= 0 && hint > failure, qPrintable(console));
    QCOMPARE(board.flash(), flashBefore);
}

void TestFirmwareControls::requestWhileAButtonWriteRunsIsRefused()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));

    loader.button("m_pBTessun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Start!!")), Patience);
    loader.raiseRequest(QStringLiteral("/no/such/file.hex"));

    // The request is answered with its own refusal; the running write goes on to its own end.
    QTRY_VERIFY_WITH_TIMEOUT(loader.blockResult() != ResultNone, Patience);
    QCOMPARE(loader.blockResult(), ResultFailure);
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);
    QVERIFY(loader.console().contains(QLatin1String("Bootloader Fail -> Update already running!!")));
    QVERIFY(flashHolds(board, imageOf(resource(QStringLiteral(":/hex/TessunFix_1_0_31.hex")))));
    QCOMPARE(loader.console().count(QLatin1String("ERROR Bootloader")), 1);
    // The button's write does not answer the request, whose file was never written.
    QCOMPARE(loader.blockResult(), ResultFailure);
    loader.withdrawRequest();
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultNone, Patience);
}

void TestFirmwareControls::buttonDuringARequestedWriteLeavesTheBlockToIt()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());
    QSignalSpy starts(&loader.window, &ZelvanFirmwareLoader::SIGNAL_StartFirmwareUpdate);

    loader.raiseRequest(hex.path());
    QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, Patience);
    // The requested write runs for a few hundred blocks; the click falls into it and is refused.
    loader.button("m_pBTessun")->click();
    QCOMPARE(loader.blockResult(), ResultNone);
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Update already running!!")), Patience);

    QTRY_VERIFY_WITH_TIMEOUT(loader.blockResult() != ResultNone, Patience);
    QCOMPARE(loader.blockResult(), ResultSuccess);
    QVERIFY(flashHolds(board, hex.image()));
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);
    QCOMPARE(loader.console().count(QLatin1String("ERROR Bootloader")), 1);
    loader.withdrawRequest();
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultNone, Patience);
}

// A requesting program that withdraws its request and raises one for another file before the watcher sees
// the change leaves the block as one request all along; the result of the first file is not the answer.
void TestFirmwareControls::requestRaisedAgainForAnotherFileGetsNoForeignResult()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());
    QSignalSpy starts(&loader.window, &ZelvanFirmwareLoader::SIGNAL_StartFirmwareUpdate);

    loader.raiseRequest(hex.path());
    QTRY_COMPARE_WITH_TIMEOUT(starts.count(), 1, Patience);
    loader.raiseRequest(hex.path() + QStringLiteral(".other"));
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);
    QVERIFY(flashHolds(board, hex.image()));
    QCOMPARE(loader.blockResult(), ResultNone);
    QCOMPARE(starts.count(), 1);
    loader.withdrawRequest();
}

void TestFirmwareControls::requestForAFileThatCannotBeReadIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");

    QTest::newRow("FIFO") << "fifo"
                          << "Hex-File is not a regular file-> \"";
    QTest::newRow("folder") << "folder"
                            << "Hex-File is not a regular file-> \"";
    QTest::newRow("larger than 32 MiB") << "large"
                                        << "Hex-File too large (33554433 Bytes, at most 33554432)-> \"";
    QTest::newRow("missing") << "missing"
                             << "Hex-File not found under-> \"";
}

// A FIFO would block the worker thread in its open for good, and a huge file would hold it in one
// conversion step; both are refused before the update starts, with the reason in the console.
void TestFirmwareControls::requestForAFileThatCannotBeReadIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    TempAppData appData;
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("firmware.hex"));
    if (kind == QLatin1String("fifo")) {
        if (!makeFifo(path))
            QSKIP(NoFifosHere);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("large")) {
        // Valid records first, then a sparse tail that takes no room on the disk.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(resource(QStringLiteral(":/hex/TessunFix_1_0_31.hex")).left(4096)) == 4096);
        QVERIFY(file.resize(32 * 1024 * 1024 + 1));
    }
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    // Should the worker hang in the FIFO's open after all, a writer lets it go so that the test can end.
    const auto releaseFifo = qScopeGuard([&] { releaseFifoReader(path); });
    QVERIFY(loader.connectRow(0));
    const QByteArray flashBefore = board.flash();

    loader.raiseRequest(path);
    QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultFailure, Patience);
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("ERROR Bootloader")), Patience);
    QVERIFY2(loader.console().contains(message + path + "\""), qPrintable(loader.console()));
    QVERIFY(!loader.console().contains(QLatin1String("Bootloader Start!!")));
    QCOMPARE(board.flash(), flashBefore);
}

// The instance that marked the block serves it alone; a second one runs on its own board beside it and
// takes over when the first ends.
void TestFirmwareControls::onlyTheFirstInstanceServesTheBlock()
{
    TempAppData appData;
    VirtualBoardFixture firstBoards;
    VirtualBoard firstBoard = firstBoards.addBoard(QStringLiteral("ZV000001"));
    auto first = std::make_unique<LoaderWindow>(firstBoards);
    QVERIFY(!instanceDialogShown(first->window));
    QVERIFY(first->connectRow(0));
    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());
    const QByteArray tessun = imageOf(resource(QStringLiteral(":/hex/TessunFix_1_0_31.hex")));
    {
        VirtualBoardFixture secondBoards;
        VirtualBoard secondBoard = secondBoards.addBoard(QStringLiteral("ZV000002"));
        LoaderWindow second(secondBoards);
        QVERIFY(instanceDialogShown(second.window));
        QVERIFY(second.connectRow(0));
        // The block keeps describing the board of the instance that serves it.
        QCOMPARE(first->blockDeviceName(), QStringLiteral("Zelvan Mini [0xZV000001]"));

        first->raiseRequest(hex.path());
        QTRY_VERIFY_WITH_TIMEOUT(first->blockResult() != ResultNone, Patience);
        QCOMPARE(first->blockResult(), ResultSuccess);
        QVERIFY(flashHolds(firstBoard, hex.image()));
        QVERIFY(!second.console().contains(QLatin1String("Bootloader")));
        first->withdrawRequest();
        QTRY_COMPARE_WITH_TIMEOUT(first->blockResult(), ResultNone, Patience);

        // The second instance writes its own board in full, and leaves the block alone.
        second.button("m_pBTessun")->click();
        QTRY_VERIFY_WITH_TIMEOUT(second.console().contains(QLatin1String("Bootloader Finish")), Patience);
        QVERIFY(flashHolds(secondBoard, tessun));
        QCOMPARE(first->blockResult(), ResultNone);
        QVERIFY(first->blockSaysConnected());
    }
    QVERIFY(blockMarked(*first));

    VirtualBoardFixture thirdBoards;
    VirtualBoard thirdBoard = thirdBoards.addBoard(QStringLiteral("ZV000003"));
    auto third = std::make_unique<LoaderWindow>(thirdBoards);
    QVERIFY(instanceDialogShown(third->window));
    QVERIFY(third->connectRow(0));
    first.reset();
    QTRY_COMPARE_WITH_TIMEOUT(third->blockDeviceName(), QStringLiteral("Zelvan Mini [0xZV000003]"), Patience);
    QVERIFY(blockMarked(*third));
    QVERIFY(third->blockSaysConnected());
    third->raiseRequest(hex.path());
    QTRY_VERIFY_WITH_TIMEOUT(third->blockResult() != ResultNone, Patience);
    QCOMPARE(third->blockResult(), ResultSuccess);
    QVERIFY(flashHolds(thirdBoard, hex.image()));
    third->withdrawRequest();
}

// A loader killed outright leaves its mark in the block. The requesting program is refused at once, and
// the next loader takes the block over as the only instance.
void TestFirmwareControls::markOfAKilledInstanceIsStale()
{
    if (!loaderSettingsMovable())
        QSKIP(SettingsNotMovable);
    TempAppData appData;
    QTemporaryDir dataHome;
    QProcess killed;
    startLoaderProcess(killed, dataHome.path());
    QVERIFY(killed.waitForStarted());
    BlockObserver observer;
    QTRY_COMPARE_WITH_TIMEOUT(observer.deviceName(), QStringLiteral("Zelvan Mini [0xZV000009]"), Patience);
    QVERIFY(observer.marked());
    killed.kill();
    QVERIFY(killed.waitForFinished());
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
    QVERIFY(observer.marked());

    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());
    QProcess request;
    request.start(QStringLiteral(ZELVAN_REQUEST_EXE),
                  {QStringLiteral("--timeout"), QStringLiteral("120"), hex.path()});
    QVERIFY(request.waitForFinished(Patience));
    QCOMPARE(request.exitCode(), 3);
    QVERIFY(QString::fromUtf8(request.readAllStandardError()).contains(QLatin1String("no running loader")));

    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(!instanceDialogShown(loader.window));
    // The killed loader's board is no longer named as connected.
    QVERIFY(!loader.blockSaysConnected());
    QCOMPARE(loader.blockDeviceName(), QString());
    QVERIFY(loader.connectRow(0));
    QCOMPARE(loader.blockDeviceName(), QStringLiteral("Zelvan Mini [0xZV000001]"));
    loader.raiseRequest(hex.path());
    QTRY_VERIFY_WITH_TIMEOUT(loader.blockResult() != ResultNone, Patience);
    QCOMPARE(loader.blockResult(), ResultSuccess);
    QVERIFY(flashHolds(board, hex.image()));
    loader.withdrawRequest();
}

// A requesting program waiting for a write learns within a few seconds that the loader doing it was killed.
void TestFirmwareControls::requesterLearnsOfALoaderKilledDuringItsWrite()
{
    if (!loaderSettingsMovable())
        QSKIP(SettingsNotMovable);
    TempAppData appData;
    QTemporaryDir dataHome;
    QProcess loader;
    startLoaderProcess(loader, dataHome.path());
    QVERIFY(loader.waitForStarted());
    BlockObserver observer;
    QTRY_COMPARE_WITH_TIMEOUT(observer.deviceName(), QStringLiteral("Zelvan Mini [0xZV000009]"), Patience);

    // Its board works in real time, so the write lasts many seconds.
    const HexCopy hex(QStringLiteral(":/hex/TessunFix_1_0_37.hex"));
    QVERIFY(hex.isValid());
    QProcess request;
    request.start(QStringLiteral(ZELVAN_REQUEST_EXE),
                  {QStringLiteral("--timeout"), QStringLiteral("120"), hex.path()});
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT((output += request.readAllStandardOutput()).contains("waiting for the result"),
                              qPrintable(QString::fromUtf8(output + request.readAllStandardError())),
                              Patience);
    QCOMPARE(observer.read([](const ProgrammerBlock &b) { return b.ProgrammingResult; }), ResultNone);
    loader.kill();
    QVERIFY(loader.waitForFinished());

    QVERIFY(request.waitForFinished(Patience));
    QVERIFY2(QString::fromUtf8(request.readAllStandardError())
                 .contains(QLatin1String("the loader ended before it answered")),
             "exit code " + QByteArray::number(request.exitCode()));
    QCOMPARE(request.exitCode(), 3);
}

QTEST_MAIN(TestFirmwareControls)
#include "tst_firmwarecontrols.moc"
