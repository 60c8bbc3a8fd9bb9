// A simulated transfer hands its submits and cancels to the bus that carries it out.
#include "sim/SimulatedUsbTransfer.h"

#include "sim/SimulatedUsbBus.h"

SimulatedUsbTransfer::SimulatedUsbTransfer(SimulatedUsbBus &bus, int boardId, quint32 plugSession,
                                           quint64 handleId, quint8 endpoint, int length, Completion done)
    : m_Bus(bus), m_BoardId(boardId), m_PlugSession(plugSession), m_HandleId(handleId), m_Endpoint(endpoint),
      m_Buffer(size_t(qMax(length, 0))), m_Done(std::move(done))
{
}

SimulatedUsbTransfer::~SimulatedUsbTransfer()
{
    m_Bus.forget(this);
}

int SimulatedUsbTransfer::submit()
{
    return m_Bus.submit(this);
}

void SimulatedUsbTransfer::cancel()
{
    m_Bus.cancel(this);
}
