// Claiming the bridge's UART interface.
#include "cp210x/ClaimedInterface.h"

#include "cp210x/Cp210xProtocol.h"
#include "cp210x/UsbResult.h"

int ClaimedInterface::claim()
{
    const int active = m_Handle.kernelDriverActive(Cp210x::InterfaceNumber);
    // Platforms without kernel drivers to detach say NotSupported; there is nothing to give back then.
    if (active < 0 && active != UsbResult::NotSupported)
        return active;
    if (active == 1) {
        const int detached = m_Handle.detachKernelDriver(Cp210x::InterfaceNumber);
        if (detached < 0)
            return detached;
        m_Detached = true;
    }
    const int claimed = m_Handle.claimInterface(Cp210x::InterfaceNumber);
    if (claimed < 0)
        return claimed;
    m_Claimed = true;
    return UsbResult::Success;
}

ClaimedInterface::~ClaimedInterface()
{
    // Failures are of no use here: a device that went away has neither interface nor driver any more.
    if (m_Claimed)
        m_Handle.releaseInterface(Cp210x::InterfaceNumber);
    if (m_Detached)
        m_Handle.attachKernelDriver(Cp210x::InterfaceNumber);
}
