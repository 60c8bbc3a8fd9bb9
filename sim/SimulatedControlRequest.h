// One control request as a simulated CP210x received it, for tests that check what the host sent.
#pragma once

#include <QByteArray>
#include <QtGlobal>

// The data stage is kept for requests to the chip.
struct SimulatedControlRequest
{
    quint8 requestType = 0;
    quint8 request = 0;
    quint16 value = 0;
    quint16 index = 0;
    quint16 length = 0; // wLength
    QByteArray data;
};
