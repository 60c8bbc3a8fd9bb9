// The main window on the virtual board: its shape at start, the console, and the device controls.
#include "LoaderWindow.h"
#include "sim/VirtualDevice.h"
#include "tests/support/TempAppData.h"

#include <QFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

namespace {
constexpr int Patience = 20000;
const QString Board1 = QStringLiteral("Zelvan Mini [0xZV000001]");
const QString Board2 = QStringLiteral("Zelvan Mini [0xZV000002]");

void writeSettings(const TempAppData &appData, const QString &hexPath, const QString &deviceName)
{
    QDir().mkpath(appData.appDataPath());
    QFile file(appData.appDataPath() + QStringLiteral("/Settings.xml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("<?xml version=\"1.0\"?>\n<Settings>\n"
                              "    <SettingsPathHexFile>%1</SettingsPathHexFile>\n"
                              "    <SettingsUsbDevName>%2</SettingsUsbDevName>\n"
                              "    <SettingsDebugComMode> 0</SettingsDebugComMode>\n</Settings>\n")
                   .arg(hexPath, deviceName)
                   .toUtf8());
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void firstStartShape();
    void restoredHexFileNamesTheTitle();
    void closeButtonEndsTheEventLoop();
    void boardOutputFillsAtMost200Paragraphs();
    void boardTextShowsAsSent();
    void colourMarkersCutByTheDrainStillColour();
    void consoleFollowsTheEnd_data();
    void consoleFollowsTheEnd();
    void reconnectsToTheLastBoardAfterARestart();
    void unplugDisconnectsAndReplugReconnects();
    void replugBetweenRefreshesReconnects();
    void userDisconnectEndsReconnection();
    void savedNamePicksTheRightBoard();
    void connectOpensTheBoardItsRowShows_data();
    void connectOpensTheBoardItsRowShows();
    void failedAutomaticConnectStillMarksTheBlock();
    void boardHeldElsewhereIsToldOnce();
    void connectAndResetNeedASelectedRow();
};

void TestMainWindow::firstStartShape()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    LoaderWindow loader(boards);
    const ZelvanFirmwareLoader &window = loader.window;

    QCOMPARE(window.windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
    QCOMPARE(window.minimumSize(), QSize(700, 500));
    QCOMPARE(window.maximumSize(), QSize(700, 500));
    QCOMPARE(window.windowTitle(), QStringLiteral("DebugMonitor"));
    QCOMPARE(loader.title(), QStringLiteral("FileLoader Zelvan Mini"));

    auto *console = loader.widget<QPlainTextEdit>("m_pTEconsole");
    QVERIFY(console->isReadOnly());
    QCOMPARE(console->document()->maximumBlockCount(), 200);
    QVERIFY(console->toPlainText().isEmpty());
    QVERIFY(loader.widget<QLabel>("m_lConnectSymbol")->isHidden());
    QVERIFY(loader.widget<QLabel>("m_lConnectText")->isHidden());
    QWidget *settingsPage = loader.widget<QWidget>("tab_2");
    QVERIFY(!loader.button("m_pBCloseHexFile")->isEnabledTo(settingsPage));
    QVERIFY(!loader.button("m_pBWriteFirmware")->isEnabledTo(settingsPage));
    QVERIFY(loader.onBlock([](ProgrammerBlock &b) { return b.StatusDebugMonitor == 1; }));
}

void TestMainWindow::restoredHexFileNamesTheTitle()
{
    TempAppData appData;
    writeSettings(appData, QStringLiteral("/no/such/folder/Blinky.hex"), QString());
    VirtualBoardFixture boards;
    LoaderWindow loader(boards);

    QCOMPARE(loader.title(), QStringLiteral("Zelvan FileLoader - Blinky.hex"));
    // The Settings page itself stays disabled; the buttons' own states are what the window sets.
    QWidget *settingsPage = loader.widget<QWidget>("tab_2");
    QVERIFY(loader.button("m_pBCloseHexFile")->isEnabledTo(settingsPage));
    QVERIFY(!loader.button("m_pBWriteFirmware")->isEnabledTo(settingsPage));
}

void TestMainWindow::closeButtonEndsTheEventLoop()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    auto *loader = new LoaderWindow(boards);
    loader->window.show();
    QTimer::singleShot(0, loader->button("m_pBclose"), &QAbstractButton::click);
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!loader->window.isVisible());

    delete loader;
    // The destructor wrote the settings and cleared the running-instance mark.
    QVERIFY(QFile::exists(appData.appDataPath() + QStringLiteral("/Settings.xml")));
    QSharedMemory block{QLatin1String(ProgrammerBlockKey)};
    QVERIFY(!block.attach() ||
            static_cast<const ProgrammerBlock *>(block.constData())->StatusDebugMonitor == 0);
}

void TestMainWindow::boardOutputFillsAtMost200Paragraphs()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    board.setDebugIntervalMs(5);
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));

    // Every 50 ms tick that found board output adds one paragraph; the oldest go beyond 200.
    auto *document = loader.widget<QPlainTextEdit>("m_pTEconsole")->document();
    QTRY_VERIFY_WITH_TIMEOUT(
        document->blockCount() == 200 && !loader.console().contains(QLatin1String("Connect")), 60000);
    QTest::qWait(300);
    QCOMPARE(document->blockCount(), 200);
}

// The board's "<", ">" and "&" are characters, not markup: nothing it sends is lost or turns bold.
void TestMainWindow::boardTextShowsAsSent()
{
    const QList<QByteArray> lines = {"a<b and c>d & e", "x<y>z&&&<<>>", "5 > 3 & 2 < 4",
                                     "&lt;x&gt; <br> tail", "<b>not bold"};
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    board.setDebugIntervalMs(20);
    board.setLineEncoder([lines](const QByteArray &) { return lines.join("\n") + "\n"; });
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));

    QTRY_VERIFY_WITH_TIMEOUT(loader.console().count(QLatin1String("not bold")) >= 3, Patience);
    const QString console = loader.console();
    for (const QByteArray &line : lines)
        QVERIFY2(console.contains(QString::fromLatin1(line)), line.constData());
    // Only the window's own connect line is bold.
    const QTextDocument *document = loader.widget<QPlainTextEdit>("m_pTEconsole")->document();
    for (const char *text : {"d & e", "not bold"}) {
        const QTextCursor found = document->find(QLatin1String(text));
        QVERIFY2(!found.isNull(), text);
        QVERIFY2(found.charFormat().fontWeight() != QFont::Bold, text);
    }
}

// A colour marker that a 50 ms drain cuts in two is held back for its rest: no box glyph, no "[33m" text.
void TestMainWindow::colourMarkersCutByTheDrainStillColour()
{
    TempAppData appData;
    // On the wire's time the bytes come one by one, so a drain ends anywhere in a line.
    VirtualBoardFixture boards(VirtualBridge::TimeMode::RealTime);
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    board.setDebugIntervalMs(1);
    // Silent until the window listens, so that its first byte is the start of a line.
    board.setLineEncoder([](const QByteArray &) { return QByteArray(); });
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    board.setLineEncoder([](const QByteArray &) { return QByteArray("\x1b[33mW\x1b[0m\x1b[34mB\x1b[0m"); });

    // Markers are most of what the board sends, so the drains cut dozens of them in the time.
    auto *document = loader.widget<QPlainTextEdit>("m_pTEconsole")->document();
    QTRY_VERIFY_WITH_TIMEOUT(document->blockCount() > 60, Patience);
    const QString console = loader.console();
    QVERIFY(console.contains(QLatin1String("WBWB")));
    QVERIFY(!console.contains(QLatin1Char('\x1b')));
    QVERIFY(!console.contains(QLatin1String("[3")) && !console.contains(QLatin1String("[0m")));
}

void TestMainWindow::consoleFollowsTheEnd_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("while old paragraphs drop") << false;
    QTest::newRow("after a reset") << true;
}

// The console shows the newest output as it comes, also while the paragraph limit drops the oldest and
// after a Reset's messages, unless the user has scrolled up; scrolled back down, it follows again.
void TestMainWindow::consoleFollowsTheEnd()
{
    QFETCH(bool, reset);
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    board.setDebugIntervalMs(5);
    LoaderWindow loader(boards);
    loader.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&loader.window));
    QVERIFY(loader.connectRow(0));
    auto *console = loader.widget<QPlainTextEdit>("m_pTEconsole");
    QScrollBar *bar = console->verticalScrollBar();
    QTRY_COMPARE_WITH_TIMEOUT(console->document()->blockCount(), 200, 60000);

    const auto followsForAWhile = [&] {
        const int lastBefore = console->document()->lastBlock().blockNumber();
        const QString textBefore = console->document()->lastBlock().text();
        // New paragraphs come on the ticks; at the limit the number of the last one stays 199.
        if (!QTest::qWaitFor([&] { return console->document()->lastBlock().text() != textBefore; }, Patience))
            return false;
        for (int tick = 0; tick < 20; ++tick) {
            QTest::qWait(50);
            if (bar->value() != bar->maximum())
                return false;
        }
        return lastBefore == console->document()->lastBlock().blockNumber();
    };
    QVERIFY(followsForAWhile());
    if (reset) {
        loader.button("m_pBResetZV")->click();
        QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Reset")), Patience);
        QVERIFY(followsForAWhile());
    }

    // Scrolled up, the view stays where the user put it (its lines move up only as old ones drop).
    bar->setValue(bar->maximum() / 2);
    const int maximum = bar->maximum();
    QTest::qWait(500);
    QVERIFY(bar->value() < bar->maximum());
    QVERIFY(bar->value() <= maximum / 2);
    bar->setValue(bar->maximum());
    QVERIFY(followsForAWhile());
}

void TestMainWindow::reconnectsToTheLastBoardAfterARestart()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    boards.addBoard(QStringLiteral("ZV000001"));
    {
        LoaderWindow first(boards);
        QVERIFY(first.connectRow(0));
    }

    LoaderWindow loader(boards);
    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);
    QCOMPARE(loader.deviceList()->currentItem()->text(), Board1);
    QVERIFY(!loader.button("m_pBSearch")->isEnabled());
    QVERIFY(loader.button("m_pBResetZV")->isEnabled());
    QVERIFY(loader.button("m_pBTessun")->isEnabled());
    QVERIFY(!loader.widget<QLabel>("m_lConnectText")->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Connect ") + Board1), Patience);
    QVERIFY(loader.blockSaysConnected());
    QCOMPARE(loader.blockDeviceName(), Board1);
    // The board's own output reaches the console once connected.
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String(" tick ")), Patience);
}

void TestMainWindow::unplugDisconnectsAndReplugReconnects()
{
    TempAppData appData;
    writeSettings(appData, QString(), Board1);
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);

    board.unplug();
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Disconnect ") + Board1), Patience);
    QVERIFY(!loader.connected());
    QVERIFY(loader.button("m_pBSearch")->isEnabled());
    QVERIFY(!loader.button("m_pBResetZV")->isEnabled());
    QVERIFY(!loader.button("m_pBTessun")->isEnabled());
    QVERIFY(loader.widget<QLabel>("m_lConnectText")->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(loader.deviceList()->count(), 0, Patience);
    QVERIFY(!loader.blockSaysConnected());
    QCOMPARE(loader.blockDeviceName(), Board1);

    board.plug();
    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);
    QVERIFY(board.isOpenByHost());
    QVERIFY(loader.blockSaysConnected());
}

void TestMainWindow::replugBetweenRefreshesReconnects()
{
    TempAppData appData;
    writeSettings(appData, QString(), Board1);
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);

    // Out and back in at once: no refresh sees the board gone, and the old handle is dead.
    boards.bridge().withDevice(board.id(), [](VirtualDevice &device, qint64 nowNs) {
        device.unplug();
        device.plug(nowNs);
    });
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Disconnect ") + Board1), Patience);
    QTRY_VERIFY_WITH_TIMEOUT(board.isOpenByHost(), Patience);
    QVERIFY(loader.connected());
    QVERIFY(loader.blockSaysConnected());
    // The console shows its messages on its next tick, which may come after the open.
    QTRY_COMPARE_WITH_TIMEOUT(loader.console().count(QStringLiteral("Connect ") + Board1), 2, Patience);
    // The new connection carries the board's output again.
    const int ticks = loader.console().count(QLatin1String(" tick "));
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().count(QLatin1String(" tick ")) > ticks, Patience);
}

void TestMainWindow::userDisconnectEndsReconnection()
{
    TempAppData appData;
    writeSettings(appData, QString(), Board1);
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);

    loader.button("m_pBConnect")->click();
    QVERIFY(!loader.connected());
    QVERIFY(!board.isOpenByHost());
    QCOMPARE(loader.deviceList()->currentItem()->text(), Board1);
    QVERIFY(loader.button("m_pBConnect")->isEnabled());
    QVERIFY(!loader.blockSaysConnected());
    QCOMPARE(loader.blockDeviceName(), QString());

    board.unplug();
    QVERIFY(boards.waitForRefresh());
    board.plug();
    QVERIFY(boards.waitForRefresh());
    QVERIFY(boards.waitForRefresh());
    QCoreApplication::processEvents();
    QVERIFY(!loader.connected());
    QVERIFY(!board.isOpenByHost());
}

void TestMainWindow::savedNamePicksTheRightBoard()
{
    TempAppData appData;
    writeSettings(appData, QString(), Board2);
    VirtualBoardFixture boards;
    VirtualBoard first = boards.addBoard(QStringLiteral("ZV000001"));
    VirtualBoard second = boards.addBoard(QStringLiteral("ZV000002"));
    LoaderWindow loader(boards);

    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);
    QCOMPARE(loader.deviceList()->currentRow(), 1);
    QVERIFY(second.isOpenByHost());
    QVERIFY(!first.isOpenByHost());
    QCOMPARE(loader.blockDeviceName(), Board2);
}

void TestMainWindow::connectOpensTheBoardItsRowShows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("opened");
    QTest::newRow("row of a board still there") << 1 << Board2;
    QTest::newRow("row of a board gone") << 0 << QString();
}

// The worker's list can change before the window has shown the change: the click still means the board
// its row shows, never the one now at that position in the worker's list.
void TestMainWindow::connectOpensTheBoardItsRowShows()
{
    QFETCH(int, row);
    QFETCH(QString, opened);
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard first = boards.addBoard(QStringLiteral("ZV000001"));
    VirtualBoard second = boards.addBoard(QStringLiteral("ZV000002"));
    LoaderWindow loader(boards);
    QTRY_COMPARE_WITH_TIMEOUT(loader.deviceList()->count(), 2, Patience);

    // The first board goes and a third comes; the worker's list becomes [second, third] while the
    // window, handling no events, still shows [first, second].
    first.unplug();
    VirtualBoard third = boards.addBoard(QStringLiteral("ZV000003"));
    const quint64 refreshed = boards.bridge().callCount(BridgeOperation::GetNumDevices) + 2;
    QDeadlineTimer limit(Patience);
    while (boards.bridge().callCount(BridgeOperation::GetNumDevices) < refreshed && !limit.hasExpired())
        QThread::msleep(5);
    QVERIFY(!limit.hasExpired());
    QCOMPARE(loader.deviceList()->item(1)->text(), Board2);

    loader.deviceList()->setCurrentRow(row);
    loader.button("m_pBConnect")->click();
    QVERIFY(!third.isOpenByHost());
    QCOMPARE(second.isOpenByHost(), opened == Board2);
    QCOMPARE(loader.connected(), !opened.isEmpty());
    if (opened.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Unabel to open ") + Board1),
                                 Patience);
    else
        QCOMPARE(loader.blockDeviceName(), opened);
}

void TestMainWindow::failedAutomaticConnectStillMarksTheBlock()
{
    TempAppData appData;
    writeSettings(appData, QString(), Board1);
    VirtualBoardFixture boards;
    boards.bridge().injectStatus(BridgeOperation::Open, Bridge::DeviceNotFound, -1);
    boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);

    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Unabel to open ") + Board1), Patience);
    QVERIFY(!loader.connected());
    QVERIFY(loader.blockSaysConnected());
}

// The window tries its last board again at every change of the list; a board another program holds is
// told of once, not at every try, and connects once the other program lets go.
void TestMainWindow::boardHeldElsewhereIsToldOnce()
{
    TempAppData appData;
    writeSettings(appData, QString(), Board1);
    VirtualBoardFixture boards;
    boards.addBoard(QStringLiteral("ZV000001"));
    quint32 count = 0;
    Bridge::Handle other = Bridge::NoHandle;
    QCOMPARE(boards.bridge().getNumDevices(&count), Bridge::Success);
    QCOMPARE(boards.bridge().open(0, &other), Bridge::Success);
    LoaderWindow loader(boards);
    const QString refused = QStringLiteral("Unabel to open ") + Board1;
    const QString held = Board1 + QStringLiteral(": another program holds its port");
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(held), Patience);

    for (int change = 0; change < 3; ++change) {
        const quint64 opens = boards.bridge().callCount(BridgeOperation::Open);
        VirtualBoard passing = boards.addBoard(QStringLiteral("ZV00010%1").arg(change));
        QTRY_COMPARE_WITH_TIMEOUT(loader.deviceList()->count(), 2, Patience);
        passing.unplug();
        QTRY_COMPARE_WITH_TIMEOUT(loader.deviceList()->count(), 1, Patience);
        // The window did try again.
        QVERIFY(boards.bridge().callCount(BridgeOperation::Open) > opens);
    }
    QVERIFY(!loader.connected());
    QCOMPARE(loader.console().count(refused), 1);
    QCOMPARE(loader.console().count(held), 1);

    // The other program lets go; the next change of the list connects.
    QCOMPARE(boards.bridge().close(other), Bridge::Success);
    boards.addBoard(QStringLiteral("ZV000200"));
    QTRY_VERIFY_WITH_TIMEOUT(loader.connected(), Patience);
    QCOMPARE(loader.console().count(refused), 1);
}

void TestMainWindow::connectAndResetNeedASelectedRow()
{
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QTRY_COMPARE_WITH_TIMEOUT(loader.deviceList()->count(), 1, Patience);
    QCOMPARE(loader.deviceList()->currentRow(), -1);

    // The form enables Connect before any row exists; with no row chosen a click opens nothing.
    loader.button("m_pBConnect")->setEnabled(true);
    loader.button("m_pBConnect")->click();
    loader.button("m_pBResetZV")->setEnabled(true);
    board.clearCalls();
    loader.button("m_pBResetZV")->click();
    QTest::qWait(200);
    QVERIFY(!board.isOpenByHost());
    QVERIFY(board.calls().isEmpty());
    QVERIFY(!loader.console().contains(QLatin1String("Reset")));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
