// The `usb` back end over a simulated bus of CP210x chips, wrapped as the program wraps its back end.
#pragma once

#include "cp210x/Cp210xBridge.h"
#include "sim/SimulatedUsbBus.h"
#include "sim/VirtualBoardSetup.h"
#include "sim/VirtualBridge.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QStringList>

class UsbSimFixture
{
public:
    explicit UsbSimFixture(VirtualBridge::TimeMode timeMode = VirtualBridge::TimeMode::Instant,
                           const QString &extraIds = QString())
        : m_Boards(std::make_shared<VirtualBridge>(timeMode))
    {
        auto bus = std::make_unique<SimulatedUsbBus>(m_Boards);
        m_Bus = bus.get();
        QStringList errors;
        m_Backend = std::make_unique<Cp210xBridge>(std::move(bus), bridgeUsbIds(extraIds, &errors));
        m_Library = std::make_unique<SerialisedBridge>(*m_Backend);
    }

    VirtualBridge &boards() { return *m_Boards; }
    SimulatedUsbBus &bus() { return *m_Bus; }
    BridgeLibrary &library() { return *m_Library; }
    BridgeDiagnostics &diagnostics() { return *m_Backend; }

    // The bus sees each board as it is plugged in, so its chip is in place (a CP2102N) from the start.
    VirtualBoard addBoard(const QString &serialNumber,
                          const QString &description = QStringLiteral("Zelvan Mini"))
    {
        const VirtualBoard board = m_Boards->addBoard(serialNumber, description);
        m_Bus->port(board.id());
        return board;
    }

    // A board whose chip is the part ("cp2102", "cp2104", "cp2102n"), set up as ZELVAN_VIRTUAL_SETUP's
    // "SERIAL:part=NAME" sets it up; it is plugged in with the part in place.
    VirtualBoard addBoardAs(const QString &serialNumber, const QString &part)
    {
        const VirtualBoard board =
            m_Boards->addBoard(serialNumber, QStringLiteral("Zelvan Mini"), demoFirmwareImage(), false);
        QStringList errors;
        applyVirtualBoardSetup(
            *m_Boards, parseVirtualBoardSetup(QStringLiteral("%1:part=%2").arg(serialNumber, part), &errors),
            &errors);
        if (!errors.isEmpty())
            qFatal("%s", qUtf8Printable(errors.join(QLatin1Char(' '))));
        return board;
    }

    // Counts the devices and opens the one at that number; NoHandle when either fails.
    Bridge::Handle open(quint32 deviceNum)
    {
        quint32 count = 0;
        Bridge::Handle handle = Bridge::NoHandle;
        if (m_Library->getNumDevices(&count) != Bridge::Success ||
            m_Library->open(deviceNum, &handle) != Bridge::Success)
            return Bridge::NoHandle;
        return handle;
    }

    // "DESCRIPTION|SERIAL" of every device now, in device number order.
    QStringList listing()
    {
        quint32 count = 0;
        m_Library->getNumDevices(&count);
        QStringList found;
        for (quint32 number = 0; number < count; ++number) {
            char description[Bridge::ProductStringSize];
            char serial[Bridge::ProductStringSize];
            if (m_Library->getProductString(number, description, Bridge::ProductDescription) !=
                    Bridge::Success ||
                m_Library->getProductString(number, serial, Bridge::ProductSerialNumber) != Bridge::Success)
                found.append(QStringLiteral("<failed>"));
            else
                found.append(QString::fromLatin1(description) + "|" + QString::fromLatin1(serial));
        }
        return found;
    }

private:
    std::shared_ptr<VirtualBridge> m_Boards;
    SimulatedUsbBus *m_Bus = nullptr;
    std::unique_ptr<Cp210xBridge> m_Backend;
    std::unique_ptr<SerialisedBridge> m_Library;
};
