// Waiting for the worker's list and opening a board of it.
#include "tools/zelvan-cli/BoardConnection.h"

#include "tools/zelvan-cli/EventWait.h"
#include "usb/KZ_SI_USBXpressDev.h"

namespace {

// A refresh runs on the worker's first pass and then about once a second; this leaves room for a
// machine under load.
constexpr int ListWaitMs = 15000;

} // namespace

BoardConnection::BoardConnection(BridgeLibrary &library, QObject *parent)
    : QObject(parent), m_Worker(std::make_unique<KZ_SI_USBXpressDev>(library))
{
    // A refresh that ran before this connection is announced by the next one, as its change is unheard.
    connect(m_Worker.get(), &KZ_SI_USBXpressDev::SIGNAL_newDeviceListAvailable, this,
            [this] { m_Refreshed = true; });
}

BoardConnection::~BoardConnection()
{
    if (m_Worker->isOpen())
        m_Worker->closeDev();
}

QList<DeviceInfo> BoardConnection::boards()
{
    // A list with boards in it is the result of a whole refresh; an empty one may be the start value.
    waitUntil([this] { return m_Refreshed || !m_Worker->getDeviceInfoList().isEmpty(); }, ListWaitMs);
    return m_Worker->getDeviceInfoList();
}

bool BoardConnection::listed(const QString &serialNumber)
{
    for (const DeviceInfo &board : m_Worker->getDeviceInfoList()) {
        if (board.SerialNumber == serialNumber)
            return true;
    }
    return false;
}

BoardConnection::Opened BoardConnection::open(const QString &serialNumber)
{
    waitUntil([&] { return m_Refreshed || listed(serialNumber); }, ListWaitMs);
    if (!listed(serialNumber))
        return Opened::Missing;
    if (m_Worker->openDeviceBySerial(serialNumber) != 1) {
        switch (m_Worker->lastOpenFailure()) {
        case Bridge::OpenFailure::Gone:
            return Opened::Missing;
        case Bridge::OpenFailure::Permission:
            return Opened::Permission;
        case Bridge::OpenFailure::BusError:
            return Opened::BusError;
        case Bridge::OpenFailure::Busy:
        case Bridge::OpenFailure::Unknown:
            break;
        }
        // A back end that cannot tell refuses a listed board most likely because another program has it.
        return Opened::Busy;
    }
    m_SerialNumber = serialNumber;
    return Opened::Yes;
}

QString BoardConnection::holder() const
{
    return m_Worker->lastOpenHolder();
}
