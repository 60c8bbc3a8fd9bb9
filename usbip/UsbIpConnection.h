// One simulated board served as a USB device over one USB/IP connection, whose peer is a Linux kernel's
// vhci-hcd (or a test in its place).
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
class SimulatedUsbBus;
struct SimulatedUsbPort;
class VirtualDevice;

// The board's chip answers as SimulatedCp210xChip does under usb-sim, in the plug-in it had when the
// connection began; standard requests of the control endpoint are answered here. A bulk transfer the
// chip cannot finish yet (nothing to send, a full packet with more to come, the UART off) stays queued
// as a device NAKs, and the queue is looked at every millisecond while it holds one, since the board's
// time only moves when someone asks. An unlinked transfer that is still queued is dropped and never
// answered. A peer that breaks the protocol ends the connection with the reason; nothing it sends can
// make this side read or allocate beyond UsbIp::MaxTransferLength.
class UsbIpConnection : public QObject
{
    Q_OBJECT

public:
    // Takes the socket (a connected stream socket) and closes it when ended or destroyed. The bus must
    // outlive the connection.
    UsbIpConnection(SimulatedUsbBus &bus, int boardId, int socket, QObject *parent = nullptr);
    ~UsbIpConnection() override;
    UsbIpConnection(const UsbIpConnection &) = delete;
    UsbIpConnection &operator=(const UsbIpConnection &) = delete;

    bool isOpen() const { return m_Socket >= 0; }
    int boardId() const { return m_BoardId; }
    // Bytes of bulk OUT transfers the board took since the connection began.
    quint64 bytesFromHost() const { return m_BytesFromHost; }
    int queuedTransfers() const { return m_Queued.size(); }
    // Closes the socket without a signal; queued transfers are dropped.
    void close();

signals:
    // Bytes of a bulk OUT transfer, as the board took them.
    void hostBytes(const QByteArray &bytes);
    // The connection is over and its socket closed: an empty reason when the peer closed it between two
    // messages, else what went wrong.
    void ended(const QString &reason);

private:
    struct Transfer
    {
        quint32 seqnum;
        quint8 endpoint; // with the direction bit
        QByteArray buffer;
        int moved = 0;
    };

    void readSocket();
    // Handles every whole message in the input; false once the connection has ended.
    bool handleInput();
    void submit(quint32 seqnum, quint32 direction, quint32 endpoint, const char *setup, QByteArray payload);
    void unlink(quint32 seqnum, quint32 target);
    void serveQueue();
    // The chip's answer to one step of a bulk transfer; UsbResult::Timeout while it is not done.
    int stepBulk(Transfer &transfer);
    int control(const char *setup, QByteArray *data);
    int standardRequest(SimulatedUsbPort &port, VirtualDevice &device, quint8 requestType, quint8 request,
                        quint16 value, quint16 index, QByteArray *data);
    void reply(quint32 command, quint32 seqnum, qint32 status, const QByteArray &data = QByteArray(),
               int actualLength = 0);
    void end(const QString &reason);

    SimulatedUsbBus &m_Bus;
    const int m_BoardId;
    quint32 m_PlugSession = 0;
    int m_Socket;
    QSocketNotifier *m_Notifier = nullptr;
    QByteArray m_Input;
    QList<Transfer> m_Queued;
    QTimer m_Poll;
    quint8 m_Configuration = 0;
    quint64 m_BytesFromHost = 0;
};
