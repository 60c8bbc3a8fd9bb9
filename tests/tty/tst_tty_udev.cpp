// The `tty` back end's listing through libudev, on a system that umockdev fakes: serial ports with and
// without a USB device behind them, a bridge with a gpiochip, an adapter whose strings only udev's
// properties carry.

// Before Qt's headers, whose keyword macros would change GLib's.
#include <umockdev.h>

#include "tty/UdevPortSource.h"

#include <QtTest>
#include <algorithm>

class TestTtyUdev : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void listsUsbPorts();

private:
    UMockdevTestbed *m_Testbed = nullptr;
};

void TestTtyUdev::initTestCase()
{
    // The test bed sets the environment that the preloaded library follows; only then can that be asked.
    m_Testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment())
        QSKIP("not started under umockdev-wrapper, so libudev would see this machine's devices: the listing "
              "is not checked");

    // A board's CP210x with its GPIO pins as a gpiochip, below its USB interface as the kernel puts them.
    gchar *bridge = umockdev_testbed_add_device(
        m_Testbed, "usb", "1-2", nullptr, "idVendor", "10c4", "idProduct", "ea60", "busnum", "1", "serial",
        "ZV000042", "product", "Zelvan Mini", nullptr, "DEVTYPE", "usb_device", nullptr);
    gchar *bridgeInterface =
        umockdev_testbed_add_device(m_Testbed, "usb", "1-2:1.0", bridge, "bInterfaceNumber", "00", nullptr,
                                    "DEVTYPE", "usb_interface", nullptr);
    g_free(umockdev_testbed_add_device(m_Testbed, "tty", "ttyUSB0", bridgeInterface, nullptr, "DEVNAME",
                                       "/dev/ttyUSB0", nullptr));
    g_free(umockdev_testbed_add_device(m_Testbed, "gpio", "gpiochip3", bridgeInterface, nullptr, "DEVNAME",
                                       "/dev/gpiochip3", nullptr));

    // An adapter on a hub, its second interface, without string attributes: udev's properties name it.
    gchar *adapter =
        umockdev_testbed_add_device(m_Testbed, "usb", "3-1.4", nullptr, "idVendor", "0403", "idProduct",
                                    "6010", "busnum", "3", nullptr, "DEVTYPE", "usb_device", nullptr);
    gchar *adapterInterface =
        umockdev_testbed_add_device(m_Testbed, "usb", "3-1.4:1.1", adapter, "bInterfaceNumber", "01", nullptr,
                                    "DEVTYPE", "usb_interface", nullptr);
    g_free(umockdev_testbed_add_device(m_Testbed, "tty", "ttyUSB1", adapterInterface, nullptr, "DEVNAME",
                                       "/dev/ttyUSB1", "ID_SERIAL_SHORT", "FT4TEST", "ID_MODEL",
                                       "Dual_RS232-HS", nullptr));

    // A port of the machine itself, with no USB device behind it.
    g_free(umockdev_testbed_add_device(m_Testbed, "tty", "ttyS0", nullptr, nullptr, "DEVNAME", "/dev/ttyS0",
                                       nullptr));
    g_free(bridge);
    g_free(bridgeInterface);
    g_free(adapter);
    g_free(adapterInterface);
}

void TestTtyUdev::cleanupTestCase()
{
    if (m_Testbed)
        g_object_unref(m_Testbed);
}

void TestTtyUdev::listsUsbPorts()
{
    UdevPortSource source;
    QVector<TtyPortRecord> ports;
    QVERIFY(source.usbPorts(&ports));
    std::sort(ports.begin(), ports.end(),
              [](const TtyPortRecord &a, const TtyPortRecord &b) { return a.path < b.path; });
    QCOMPARE(ports.size(), 2);

    const TtyPortRecord &bridge = ports.at(0);
    QCOMPARE(bridge.path, QStringLiteral("/dev/ttyUSB0"));
    QVERIFY(bridge.usb);
    QCOMPARE(bridge.vendorId, quint16(0x10C4));
    QCOMPARE(bridge.productId, quint16(0xEA60));
    QCOMPARE(bridge.busNumber, 1);
    QCOMPARE(bridge.usbPlace, QStringLiteral("1-2"));
    QCOMPARE(bridge.interfaceNumber, 0);
    QCOMPARE(bridge.serialNumber, QByteArray("ZV000042"));
    QCOMPARE(bridge.product, QByteArray("Zelvan Mini"));
    QCOMPARE(bridge.gpioChip, QStringLiteral("/dev/gpiochip3"));

    const TtyPortRecord &adapter = ports.at(1);
    QCOMPARE(adapter.path, QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(adapter.vendorId, quint16(0x0403));
    QCOMPARE(adapter.productId, quint16(0x6010));
    QCOMPARE(adapter.busNumber, 3);
    QCOMPARE(adapter.usbPlace, QStringLiteral("3-1.4"));
    QCOMPARE(adapter.interfaceNumber, 1);
    QCOMPARE(adapter.serialNumber, QByteArray("FT4TEST"));
    QCOMPARE(adapter.product, QByteArray("Dual_RS232-HS"));
    QVERIFY(adapter.gpioChip.isEmpty());
}

QTEST_GUILESS_MAIN(TestTtyUdev)
#include "tst_tty_udev.moc"
