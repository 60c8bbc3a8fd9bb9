// The window's question before an action that would cut a running firmware write short: closing the
// window, Disconnect and Reset Zelvan, for a write from a button and one raised through the block.
#include "LoaderWindow.h"
#include "firmware/UpdateOutcome.h"
#include "platform/StopSignal.h"
#include "tests/support/FlashImages.h"
#include "tests/support/StopRequests.h"
#include "tests/support/TempAppData.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

namespace {
// A real-time write of the built-in firmware lasts many seconds, longer on a busy machine.
constexpr int Patience = 120000;
const QString Board = QStringLiteral("Zelvan Mini [0xZV000001]");
const QString TessunHex = QStringLiteral(":/hex/TessunFix_1_0_31.hex");

enum class Action
{
    Close,
    Disconnect,
    Reset
};

const char *buttonOf(Action action)
{
    switch (action) {
    case Action::Close:
        return "m_pBclose";
    case Action::Disconnect:
        return "m_pBConnect";
    case Action::Reset:
        return "m_pBResetZV";
    }
    return "";
}

QString questionOf(Action action)
{
    switch (action) {
    case Action::Close:
        return QStringLiteral("A firmware write is running; closing now leaves the board without firmware. "
                              "Close anyway?");
    case Action::Disconnect:
        return QStringLiteral("A firmware write is running; disconnecting now leaves the board without "
                              "firmware. Disconnect anyway?");
    case Action::Reset:
        return QStringLiteral("A firmware write is running; resetting now leaves the board without firmware. "
                              "Reset anyway?");
    }
    return QString();
}

// Answers every message box that comes up, from within the box's own event loop, and keeps what each one
// asked and whether No was its default.
class Answerer : public QObject
{
public:
    struct Question
    {
        QString text;
        bool defaultNo = false;
    };

    explicit Answerer(QMessageBox::StandardButton answer)
        : m_Respond([answer](QMessageBox *box) {
              if (QAbstractButton *button = box->button(answer))
                  button->click();
              else
                  box->reject();
          })
    {
        connect(&m_Timer, &QTimer::timeout, this, &Answerer::look);
        m_Timer.start(20);
    }
    // Hands the first question to onQuestion, which may answer it or leave it up, and looks no further.
    explicit Answerer(std::function<void(QMessageBox *)> onQuestion)
        : m_Respond([this, onQuestion](QMessageBox *box) {
              m_Timer.stop();
              onQuestion(box);
          })
    {
        connect(&m_Timer, &QTimer::timeout, this, &Answerer::look);
        m_Timer.start(20);
    }

    QList<Question> asked;

private:
    void look()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible())
                continue;
            Question question;
            question.text = box->text();
            question.defaultNo = box->defaultButton() && box->defaultButton() == box->button(QMessageBox::No);
            asked.append(question);
            m_Respond(box);
            if (!m_Timer.isActive())
                return;
        }
    }

    QTimer m_Timer;
    const std::function<void(QMessageBox *)> m_Respond;
};

// Starts the built-in firmware's write with its button and waits until the board's flash is erased and
// the blocks go out.
bool startButtonWrite(LoaderWindow &loader)
{
    loader.button("m_pBTessun")->click();
    return QTest::qWaitFor([&] { return loader.console().contains(QLatin1String("Write Firmware File:")); },
                           Patience);
}

// A copy of the built-in firmware in a folder of the test's own, as a requesting program names it.
class HexCopy
{
public:
    HexCopy() : m_Path(m_Folder.filePath(QStringLiteral("firmware.hex")))
    {
        m_Written = QFile::copy(TessunHex, m_Path);
    }
    bool isValid() const { return m_Written; }
    QString path() const { return m_Path; }

private:
    QTemporaryDir m_Folder;
    const QString m_Path;
    bool m_Written = false;
};
} // namespace

Q_DECLARE_METATYPE(Action)

class TestWriteGuard : public QObject
{
    Q_OBJECT
private slots:
    void noLeavesTheWriteToItsEnd_data();
    void noLeavesTheWriteToItsEnd();
    void yesCutsTheWriteAsBefore_data();
    void yesCutsTheWriteAsBefore();
    void closeYesEndsTheEventLoop();
    void boardLostWhileAskingIsLeftAlone_data();
    void boardLostWhileAskingIsLeftAlone();
    void stopSignalWhileAskingEndsTheEventLoop();
    void noQuestionWithoutARunningWrite_data();
    void noQuestionWithoutARunningWrite();
};

void TestWriteGuard::noLeavesTheWriteToItsEnd_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<bool>("requested");

    QTest::newRow("close, button's write") << Action::Close << false;
    QTest::newRow("disconnect, button's write") << Action::Disconnect << false;
    QTest::newRow("reset, button's write") << Action::Reset << false;
    QTest::newRow("close, requested write") << Action::Close << true;
    QTest::newRow("disconnect, requested write") << Action::Disconnect << true;
}

void TestWriteGuard::noLeavesTheWriteToItsEnd()
{
    QFETCH(Action, action);
    QFETCH(bool, requested);
    TempAppData appData;
    VirtualBoardFixture boards(VirtualBridge::TimeMode::RealTime);
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    loader.window.show();
    QVERIFY(loader.connectRow(0));
    const HexCopy hex;
    QVERIFY(hex.isValid());
    if (requested) {
        loader.raiseRequest(hex.path());
        QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Write Firmware File:")), Patience);
    } else {
        QVERIFY(startButtonWrite(loader));
    }

    Answerer answerer(QMessageBox::No);
    loader.button(buttonOf(action))->click();
    QCOMPARE(answerer.asked.size(), 1);
    QCOMPARE(answerer.asked.first().text, questionOf(action));
    QVERIFY(answerer.asked.first().defaultNo);

    // Nothing changed: the window stays, the board stays connected and was not reset.
    QVERIFY(loader.window.isVisible());
    QVERIFY(loader.connected());
    QVERIFY(board.isOpenByHost());

    // The write goes on to its end and leaves the board written.
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);
    QVERIFY(!loader.console().contains(QStringLiteral("Reset ") + Board));
    QVERIFY(!loader.console().contains(QStringLiteral("Disconnect ") + Board));
    QCOMPARE(board.flash(), erasedFlashHolding(convertedImage(TessunHex)));
    QVERIFY(!loader.console().contains(QLatin1String("ERROR Bootloader")));
    QVERIFY(!loader.console().contains(QLatin1String(UpdateOutcome::ErasedFlashLine)));
    if (requested) {
        QTRY_COMPARE_WITH_TIMEOUT(loader.blockResult(), ResultSuccess, Patience);
        loader.withdrawRequest();
    }
    QCOMPARE(answerer.asked.size(), 1);
}

void TestWriteGuard::yesCutsTheWriteAsBefore_data()
{
    QTest::addColumn<Action>("action");

    QTest::newRow("disconnect") << Action::Disconnect;
    QTest::newRow("reset") << Action::Reset;
}

// Yes lets the action go ahead as it always did; the console then says after the fact that the board has
// no firmware.
void TestWriteGuard::yesCutsTheWriteAsBefore()
{
    QFETCH(Action, action);
    TempAppData appData;
    VirtualBoardFixture boards(VirtualBridge::TimeMode::RealTime);
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    QVERIFY(startButtonWrite(loader));

    Answerer answerer(QMessageBox::Yes);
    loader.button(buttonOf(action))->click();
    QCOMPARE(answerer.asked.size(), 1);
    QCOMPARE(answerer.asked.first().text, questionOf(action));

    if (action == Action::Disconnect) {
        QVERIFY(!loader.connected());
        QVERIFY(!board.isOpenByHost());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Reset ") + Board), Patience);
        QVERIFY(loader.connected());
    }
    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("ERROR Bootloader")), Patience);
    QVERIFY(loader.console().contains(QLatin1String(UpdateOutcome::ErasedFlashLine)));
    QVERIFY(board.flash() != erasedFlashHolding(convertedImage(TessunHex)));
    QCOMPARE(answerer.asked.size(), 1);
}

// Yes to the question of the close button ends the program's event loop, as the button did before.
void TestWriteGuard::closeYesEndsTheEventLoop()
{
    TempAppData appData;
    VirtualBoardFixture boards(VirtualBridge::TimeMode::RealTime);
    boards.addBoard(QStringLiteral("ZV000001"));
    auto loader = std::make_unique<LoaderWindow>(boards);
    loader->window.show();
    QVERIFY(loader->connectRow(0));
    QVERIFY(startButtonWrite(*loader));

    Answerer answerer(QMessageBox::Yes);
    QTimer::singleShot(0, loader->button("m_pBclose"), &QAbstractButton::click);
    // Should the loop not end, the test fails instead of hanging.
    QTimer::singleShot(Patience, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!loader->window.isVisible());
    QCOMPARE(answerer.asked.size(), 1);
    QCOMPARE(answerer.asked.first().text, questionOf(Action::Close));
}

void TestWriteGuard::boardLostWhileAskingIsLeftAlone_data()
{
    yesCutsTheWriteAsBefore_data();
}

// The board is unplugged while the question is up and the answer is Yes: the window has already shown the
// lost board, and the action finds nothing to act on (no reset of a closed board, no new connection).
void TestWriteGuard::boardLostWhileAskingIsLeftAlone()
{
    QFETCH(Action, action);
    TempAppData appData;
    VirtualBoardFixture boards(VirtualBridge::TimeMode::RealTime);
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    QVERIFY(loader.connectRow(0));
    QVERIFY(startButtonWrite(loader));

    bool lostFirst = false;
    Answerer answerer([&](QMessageBox *box) {
        board.unplug();
        lostFirst = QTest::qWaitFor([&] { return !loader.connected(); }, Patience);
        box->button(QMessageBox::Yes)->click();
    });
    loader.button(buttonOf(action))->click();
    QCOMPARE(answerer.asked.size(), 1);
    QCOMPARE(answerer.asked.first().text, questionOf(action));
    QVERIFY(lostFirst);

    QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("ERROR Bootloader")), Patience);
    QVERIFY(loader.console().contains(QStringLiteral("disconnect µC during write firmware!!")));
    // The lost board's row is gone by now, so a reset line would name no board at all.
    const QRegularExpression resetLine(QStringLiteral("^Reset "), QRegularExpression::MultilineOption);
    QVERIFY2(!loader.console().contains(resetLine), qPrintable(loader.console()));
    QVERIFY(!loader.connected());
    QVERIFY(!board.isOpenByHost());
}

// SIGTERM (a logout, a service stop) while the question is up ends the program as the loader's main() wires
// it: the question gives way and nothing waits for an answer.
void TestWriteGuard::stopSignalWhileAskingEndsTheEventLoop()
{
    if (!stopRequestsSupported())
        QSKIP(NoStopRequestsHere);
    TempAppData appData;
    VirtualBoardFixture boards(VirtualBridge::TimeMode::RealTime);
    boards.addBoard(QStringLiteral("ZV000001"));
    auto loader = std::make_unique<LoaderWindow>(boards);
    loader->window.show();
    QVERIFY(loader->connectRow(0));
    QVERIFY(startButtonWrite(*loader));
    StopSignal stop;
    connect(&stop, &StopSignal::stopRequested, qApp, &QCoreApplication::quit);

    Answerer answerer([](QMessageBox *) { raiseStopRequest(StopRequest::Terminate); });
    QTimer::singleShot(0, loader->button("m_pBclose"), &QAbstractButton::click);
    QTimer::singleShot(Patience, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(stop.received());
    QCOMPARE(answerer.asked.size(), 1);
    QCOMPARE(answerer.asked.first().text, questionOf(Action::Close));
    QVERIFY(!QApplication::activeModalWidget());
}

void TestWriteGuard::noQuestionWithoutARunningWrite_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<bool>("writtenBefore");

    for (const bool written : {false, true}) {
        const char *when = written ? "after a finished write" : "without a write";
        QTest::addRow("close, %s", when) << Action::Close << written;
        QTest::addRow("disconnect, %s", when) << Action::Disconnect << written;
        QTest::addRow("reset, %s", when) << Action::Reset << written;
    }
}

void TestWriteGuard::noQuestionWithoutARunningWrite()
{
    QFETCH(Action, action);
    QFETCH(bool, writtenBefore);
    TempAppData appData;
    VirtualBoardFixture boards;
    VirtualBoard board = boards.addBoard(QStringLiteral("ZV000001"));
    LoaderWindow loader(boards);
    loader.window.show();
    QVERIFY(loader.connectRow(0));
    if (writtenBefore) {
        loader.button("m_pBTessun")->click();
        QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QLatin1String("Bootloader Finish")), Patience);
    }

    // Any question would be answered Yes; none may come.
    Answerer answerer(QMessageBox::Yes);
    loader.button(buttonOf(action))->click();
    QVERIFY(answerer.asked.isEmpty());
    switch (action) {
    case Action::Close:
        QVERIFY(!loader.window.isVisible());
        break;
    case Action::Disconnect:
        QVERIFY(!loader.connected());
        QVERIFY(!board.isOpenByHost());
        break;
    case Action::Reset:
        QTRY_VERIFY_WITH_TIMEOUT(loader.console().contains(QStringLiteral("Reset ") + Board), Patience);
        break;
    }
}

QTEST_MAIN(TestWriteGuard)
#include "tst_writeguard.moc"
