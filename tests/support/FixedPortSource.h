// A system port list for the `tty` back end, fixed by the test instead of read through libudev.
#pragma once

#include "tty/TtyPortSource.h"

#include <QMutex>
#include <QMutexLocker>

class FixedPortSource final : public TtyPortSource
{
public:
    explicit FixedPortSource(QVector<TtyPortRecord> ports = {}) : m_Ports(std::move(ports)) {}

    bool usbPorts(QVector<TtyPortRecord> *ports) override
    {
        QMutexLocker lock(&m_Lock);
        *ports = m_Ports;
        return m_Readable;
    }

    void setReadable(bool readable)
    {
        QMutexLocker lock(&m_Lock);
        m_Readable = readable;
    }

    // A USB serial port as udev shows one.
    static TtyPortRecord usbPort(const QString &path, quint16 vendorId, quint16 productId, int bus,
                                 const QString &place, const QByteArray &serialNumber,
                                 const QByteArray &product, const QString &gpioChip = QString())
    {
        TtyPortRecord record;
        record.path = path;
        record.usb = true;
        record.vendorId = vendorId;
        record.productId = productId;
        record.busNumber = bus;
        record.usbPlace = place;
        record.serialNumber = serialNumber;
        record.product = product;
        record.gpioChip = gpioChip;
        return record;
    }

private:
    QMutex m_Lock;
    QVector<TtyPortRecord> m_Ports;
    bool m_Readable = true;
};
