// Switching the bridge's UART on and off.
#include "cp210x/EnabledUart.h"

#include "cp210x/Cp210xRequests.h"

int EnabledUart::enable()
{
    const int result = Cp210xRequests::enableUart(m_Handle, true);
    m_Enabled = result == 0;
    return result;
}

EnabledUart::~EnabledUart()
{
    if (m_Enabled)
        Cp210xRequests::enableUart(m_Handle, false);
}
