// Console text to HTML: colour markers, line ends and Latin-1 bytes, as the console shows them.
#include "app/ConsoleMarkup.h"

#include <QtTest>

// Table-driven checks of consoleTextToHtml and consoleCutMarkerLength; each *_data slot fills rows
// that its namesake slot reads back through QFETCH.
class TestConsole : public QObject
{
    Q_OBJECT
private slots:
    void conversion_data();
    void conversion();
    void messagesLogTheirLineEnds();
    void cutMarkerAtTheEnd_data();
    void cutMarkerAtTheEnd();
};

void TestConsole::conversion_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("message");
    QTest::addColumn<QString>("html");

    // A final line feed adds nothing, while a reset marker writes the closing font tag; for
    // example, ESC[31m opens Red and ESC[0m emits </font>.
    QTest::newRow("red word, final line feed adds nothing")
        << QByteArray("\x1b[31mError\x1b[0m\n") << false
        << QStringLiteral("<font color=\"Red\">Error</font>");
    // A new colour marker closes the font already open before it opens its own, but nothing closes
    // the last one at chunk end, so the HTML may end with an open tag.
    QTest::newRow("green then blue closes green, leaves blue open")
        << QByteArray("\x1b[32mA\x1b[34mB") << false
        << QStringLiteral("<font color=\"Green\">A</font><font color=\"Blue\">B");
    QTest::newRow("orange") << QByteArray("\x1b[33mW") << false << QStringLiteral("<font color=\"Orange\">W");
    QTest::newRow("end marker without colour") << QByteArray("\x1b[0m") << false << QStringLiteral("</font>");
    // For an unsupported colour code only the ESC byte is dropped; the bracket, digits and m stay
    // as text.
    QTest::newRow("unsupported colour drops only ESC")
        << QByteArray("\x1b[35mX") << false << QStringLiteral("[35mX");
    // A lone ESC at the end is kept, but an ESC followed by a bracket loses the ESC even when the
    // marker is incomplete, as the ESC[3 row shows.
    QTest::newRow("ESC at chunk end stays a character")
        << QByteArray("a\x1b") << false << QStringLiteral("a\x1b");
    QTest::newRow("rest of a split marker stays text")
        << QByteArray("[31mred") << false << QStringLiteral("[31mred");
    QTest::newRow("ESC not followed by bracket") << QByteArray("\x1bX") << false << QStringLiteral("\x1bX");
    QTest::newRow("marker cut short at chunk end") << QByteArray("\x1b[3") << false << QStringLiteral("[3");
    QTest::newRow("inner line feeds become breaks")
        << QByteArray("one\ntwo\n\nthree") << false << QStringLiteral("one<br>two<br><br>three");
    // The insertion mode decides carriage returns: NewParagraph keeps the \r before the break,
    // while ContinueLast drops it.
    QTest::newRow("carriage return kept in debug output")
        << QByteArray("a\r\nb") << false << QStringLiteral("a\r<br>b");
    QTest::newRow("carriage return dropped in messages")
        << QByteArray("a\r\nb") << true << QStringLiteral("a<br>b");
    QTest::newRow("Latin-1 micro sign") << QByteArray("5 \xb5s") << true << QString::fromUtf8("5 µs");
    // Message text (ContinueLast) passes through unescaped, so its tags render; board output
    // (NewParagraph) has <, >, & and quotes escaped, even when they already form an entity or a
    // tag.
    QTest::newRow("markup passes unchanged") << QByteArray("<br><b>Connect Zelvan Mini [0xZV1]</b>") << true
                                             << QStringLiteral("<br><b>Connect Zelvan Mini [0xZV1]</b>");
    QTest::newRow("empty chunk") << QByteArray() << false << QString();
    QTest::newRow("board's less-than, greater-than and ampersand are text")
        << QByteArray("a<b and c>d & e") << false << QStringLiteral("a&lt;b and c&gt;d &amp; e");
    QTest::newRow("board's entity and tag stay as sent")
        << QByteArray("&lt;x&gt; <br> \"q\"") << false
        << QStringLiteral("&amp;lt;x&amp;gt; &lt;br&gt; &quot;q&quot;");
    QTest::newRow("board's text escaped inside a colour")
        << QByteArray("\x1b[31m5 > 3\x1b[0m") << false
        << QStringLiteral("<font color=\"Red\">5 &gt; 3</font>");
}

// The message column picks the mode: true gives ContinueLast, false gives NewParagraph.
void TestConsole::conversion()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, message);
    QFETCH(QString, html);
    const ConsoleInsertion insertion =
        message ? ConsoleInsertion::ContinueLast : ConsoleInsertion::NewParagraph;
    // The size is passed separately, so the empty row's null data goes in with size 0.
    QCOMPARE(consoleTextToHtml(text.constData(), text.size(), insertion), html);
}

// Each line end in a message logs a debug line: the \r logs LR, and each of the two \n bytes logs
// NL. ignoreMessage expects these lines and keeps them out of the test output.
void TestConsole::messagesLogTheirLineEnds()
{
    QTest::ignoreMessage(QtDebugMsg,
                         "STATUS[\x1b[32mFileLoader\x1b[0m]->ZelvanFirmwareLoader::insertDebugText: LR");
    QTest::ignoreMessage(QtDebugMsg,
                         "STATUS[\x1b[32mFileLoader\x1b[0m]->ZelvanFirmwareLoader::insertDebugText: NL");
    QTest::ignoreMessage(QtDebugMsg,
                         "STATUS[\x1b[32mFileLoader\x1b[0m]->ZelvanFirmwareLoader::insertDebugText: NL");
    consoleTextToHtml("a\r\nb\n", 5, ConsoleInsertion::ContinueLast);
}

void TestConsole::cutMarkerAtTheEnd_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("cut");

    // The cut counts the trailing bytes that are a marker's own prefix: ESC gives 1, ESC[ gives 2,
    // ESC[3 gives 3, and ESC[33 gives 4.
    QTest::newRow("ESC alone") << QByteArray("line\x1b") << 1;
    QTest::newRow("ESC and bracket") << QByteArray("line\x1b[") << 2;
    QTest::newRow("colour's first digit") << QByteArray("line\x1b[3") << 3;
    QTest::newRow("colour without its m") << QByteArray("line\x1b[33") << 4;
    QTest::newRow("end without its m") << QByteArray("\x1b[0") << 3;
    QTest::newRow("whole end marker") << QByteArray("line\x1b[0m") << 0;
    QTest::newRow("whole colour marker") << QByteArray("\x1b[32m") << 0;
    // Once a digit rules out a supported colour, as 5 after 3 does, nothing is cut; the same holds
    // for a bracket with no ESC before it, and for a complete marker.
    QTest::newRow("unknown colour") << QByteArray("line\x1b[35") << 0;
    QTest::newRow("bracket without ESC") << QByteArray("line[3") << 0;
    QTest::newRow("no marker") << QByteArray("line\r\n") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

// What a drain ends in that may be the start of a marker: at most four bytes, only a marker's own prefix.
void TestConsole::cutMarkerAtTheEnd()
{
    QFETCH(QByteArray, text);
    QFETCH(int, cut);
    QCOMPARE(consoleCutMarkerLength(text.constData(), text.size()), cut);
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
