// An asynchronous bulk IN transfer on a simulated CP210x, carried out by the simulated bus's events.
#pragma once

#include "cp210x/UsbTransfer.h"

#include <QtGlobal>
#include <vector>

class SimulatedUsbBus;

class SimulatedUsbTransfer final : public UsbTransfer
{
public:
    SimulatedUsbTransfer(SimulatedUsbBus &bus, int boardId, quint32 plugSession, quint64 handleId,
                         quint8 endpoint, int length, Completion done);
    ~SimulatedUsbTransfer() override;
    SimulatedUsbTransfer(const SimulatedUsbTransfer &) = delete;
    SimulatedUsbTransfer &operator=(const SimulatedUsbTransfer &) = delete;

    int submit() override;
    void cancel() override;

private:
    friend class SimulatedUsbBus;

    SimulatedUsbBus &m_Bus;
    const int m_BoardId;
    const quint32 m_PlugSession;
    const quint64 m_HandleId;
    const quint8 m_Endpoint;
    std::vector<unsigned char> m_Buffer;
    const Completion m_Done;
    // Under the bus's lock.
    int m_Moved = 0;
    bool m_CancelRequested = false;
};
