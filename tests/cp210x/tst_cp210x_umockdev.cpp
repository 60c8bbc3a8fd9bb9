// The `usb` back end's real libusb side on a bus that umockdev fakes from a hand-written description of
// one Zelvan bridge (sysfs attributes and USB descriptors). Runs under umockdev-wrapper. umockdev answers
// no usbfs request here: libusb opens the device node, but string descriptors and claiming the interface
// fail, so the strings come from sysfs and opening the bridge is refused.
#include <umockdev.h>

#include "cp210x/Cp210xBridge.h"
#include "cp210x/LibusbBus.h"
#include "tests/support/LogRecorder.h"

#include <QtTest>

class TestCp210xUmockdev : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void listsTheBridge_data();
    void listsTheBridge();
    void refusedOpenLeavesNothingOpen();

private:
    UMockdevTestbed *m_Testbed = nullptr;
};

void TestCp210xUmockdev::initTestCase()
{
    // The test bed sets the environment that the preloaded library follows; only then can that be asked.
    m_Testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        QSKIP("not started under umockdev-wrapper, so libusb would see the real bus: the libusb side is not "
              "checked");
    GError *error = nullptr;
    const bool added = umockdev_testbed_add_from_file(m_Testbed, ZELVAN_UMOCKDEV_DEVICE, &error);
    if (!added) {
        const QByteArray message = error ? QByteArray(error->message) : QByteArray("unknown error");
        g_clear_error(&error);
        QFAIL(message.constData());
    }
}

void TestCp210xUmockdev::cleanupTestCase()
{
    if (m_Testbed)
        g_object_unref(m_Testbed);
}

void TestCp210xUmockdev::listsTheBridge_data()
{
    QTest::addColumn<quint32>("option");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("serial number") << Bridge::ProductSerialNumber << QByteArray("ZV000042");
    QTest::newRow("description") << Bridge::ProductDescription << QByteArray("Zelvan Mini");
    QTest::newRow("vendor ID") << Bridge::ProductVid << QByteArray("10C4");
    QTest::newRow("product ID") << Bridge::ProductPid << QByteArray("EA60");
    QTest::newRow("place on the bus") << Bridge::ProductLinkName << QByteArray("usb:1-2");
}

void TestCp210xUmockdev::listsTheBridge()
{
    QFETCH(quint32, option);
    QFETCH(QByteArray, expected);

    QStringList errors;
    Cp210xBridge bridge(std::make_unique<LibusbBus>(), bridgeUsbIds(QString(), &errors));
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);
    char text[Bridge::ProductStringSize];
    QCOMPARE(bridge.getProductString(0, text, option), Bridge::Success);
    QCOMPARE(QByteArray(text), expected);
}

void TestCp210xUmockdev::refusedOpenLeavesNothingOpen()
{
    QStringList errors;
    Cp210xBridge bridge(std::make_unique<LibusbBus>(), bridgeUsbIds(QString(), &errors));
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    LogRecorder log;
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::DeviceNotFound);
    QCOMPARE(handle, Bridge::NoHandle);
    QCOMPARE(log.count("Cp210xBridge::open: USB device 1-2"), 1);
    // Still listed, and a later open is refused the same way.
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 1u);
    QCOMPARE(bridge.open(0, &handle), Bridge::DeviceNotFound);
}

QTEST_GUILESS_MAIN(TestCp210xUmockdev)
#include "tst_cp210x_umockdev.moc"
