// zelvan-vboard --usbip: the boards of ZELVAN_VIRTUAL_BOARDS attached to the kernel's vhci-hcd, each a
// simulated CP210x on a USB/IP connection, so that the kernel's own drivers see them as USB devices.
#pragma once

#include "sim/SimulatedUsbBus.h"
#include "sim/VirtualBridge.h"
#include "usbip/VhciHost.h"

#include <QFile>
#include <QHash>
#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;
class UsbIpConnection;

// Commands come one a line from the control FIFO; answers and attach lines go to stdout, one line each,
// errors to stderr. The FIFO is held open for writing too, so that a writer closing it is no end.
class UsbIpMode : public QObject
{
    Q_OBJECT

public:
    UsbIpMode(const QString &controlPath, const QString &hostBytesDir, QObject *parent = nullptr);
    ~UsbIpMode() override;

    // Plugs the boards and attaches every one; false with the reason when vhci-hcd cannot take them.
    bool start(QString *error);
    // Detaches every attached board.
    void stop();

private:
    struct Attached
    {
        int port = -1;
        UsbIpConnection *connection = nullptr;
        std::shared_ptr<QFile> hostBytes;
    };

    bool attach(const VirtualBoard &board, QString *error);
    void detach(int boardId);
    void readControl();
    void command(const QString &line);
    QString stateLine(const VirtualBoard &board);
    const VirtualBoard *boardOf(const QString &serialNumber) const;

    const QString m_ControlPath;
    const QString m_HostBytesDir;
    VhciHost m_Vhci;
    std::shared_ptr<VirtualBridge> m_Boards;
    std::unique_ptr<SimulatedUsbBus> m_Bus;
    QList<VirtualBoard> m_BoardList;
    QHash<int, Attached> m_Attached;
    int m_Control = -1;
    QSocketNotifier *m_ControlNotifier = nullptr;
    QByteArray m_ControlInput;
};
