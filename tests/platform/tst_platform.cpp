// What the rooms ask of the system, on the system the test runs on: the timer's period, short sleeps,
// plain file names and the open of a file that must be regular.
#include "platform/FileName.h"
#include "platform/RegularFile.h"
#include "platform/ShortSleep.h"
#include "platform/TimerResolution.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QOperatingSystemVersion>
#include <QTemporaryDir>
#include <QtTest>

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void timerPeriodIsRaised();
    void shortSleepLastsItsTime_data();
    void shortSleepLastsItsTime();
    void plainFileNames_data();
    void plainFileNames();
    void regularFileOpen_data();
    void regularFileOpen();
};

// Windows would round the worker's 1 ms sleeps up to 15.6 ms; the period must be granted, also twice at once
// (the worker and the request watcher each hold one).
void TestPlatform::timerPeriodIsRaised()
{
    FineTimerPeriod worker;
    QVERIFY(worker.granted());
    FineTimerPeriod watcher;
    QVERIFY(watcher.granted());
    QCOMPARE(FineTimerPeriod::PeriodMs, 1u);
}

// A sleep that came back early would turn the bridge's 50 us polling into a busy loop (the mingw runtime's
// sleep_for returns at once for less than a millisecond).
void TestPlatform::shortSleepLastsItsTime_data()
{
    QTest::addColumn<quint32>("microseconds");
    QTest::newRow("poll interval") << quint32(50);
    QTest::newRow("short reply") << quint32(300);
    QTest::newRow("just under a millisecond") << quint32(999);
    QTest::newRow("over a millisecond") << quint32(1500);
}

void TestPlatform::shortSleepLastsItsTime()
{
    QFETCH(quint32, microseconds);
    for (int round = 0; round < 20; ++round) {
        QElapsedTimer slept;
        slept.start();
        sleepMicroseconds(microseconds);
        QVERIFY2(slept.nsecsElapsed() >= qint64(microseconds) * 1000,
                 qPrintable(QStringLiteral("%1 ns").arg(slept.nsecsElapsed())));
    }
}

// A board's serial number names its flash file: on Windows a ':' would write a hidden stream of another
// file, a backslash into another folder, and "COM1" to a device.
void TestPlatform::plainFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("onLinux");
    QTest::addColumn<bool>("onWindows");
    QTest::newRow("serial number") << "ZV000001" << true << true;
    QTest::newRow("blank inside") << "Zelvan Mini 2" << true << true;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("parent") << ".." << false << false;
    QTest::newRow("hidden") << ".x" << false << false;
    QTest::newRow("slash") << "a/b" << false << false;
    QTest::newRow("backslash") << "a\\b" << true << false;
    QTest::newRow("colon") << "ZV:1" << true << false;
    QTest::newRow("wildcard") << "ZV*" << true << false;
    QTest::newRow("control character") << "ZV\x01" << true << false;
    QTest::newRow("trailing dot") << "ZV." << true << false;
    QTest::newRow("trailing blank") << "ZV " << true << false;
    QTest::newRow("device") << "COM1" << true << false;
    QTest::newRow("device in lower case with extension") << "nul.txt" << true << false;
    QTest::newRow("device name inside") << "CONSOLE" << true << true;
}

void TestPlatform::plainFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, onLinux);
    QFETCH(bool, onWindows);
    const bool windows = QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows;
    QCOMPARE(isPlainFileName(name), windows ? onWindows : onLinux);
}

void TestPlatform::regularFileOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("opened");
    QTest::newRow("file within the limit") << "file" << true;
    QTest::newRow("file over the limit") << "large" << false;
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("missing") << "missing" << false;
}

void TestPlatform::regularFileOpen()
{
    QFETCH(QString, kind);
    QFETCH(bool, opened);
    constexpr long long Limit = 1000;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("firmware.hex"));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind != QLatin1String("missing")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(kind == QLatin1String("large") ? Limit + 1 : Limit, 'x')) > 0);
    }
    QFile file(path);
    QCOMPARE(openRegularFile(&file, Limit), opened);
    QCOMPARE(file.isOpen(), opened);
    if (opened)
        QCOMPARE(file.readAll().size(), int(Limit));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
