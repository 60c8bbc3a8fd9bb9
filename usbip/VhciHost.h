// The Linux kernel's vhci-hcd as sysfs shows it: its free ports, and attaching a USB/IP connection to one.
#pragma once

#include <QString>
#include <QtGlobal>

// Only the high-speed hub's ports take a full-speed device. Each call answers false with one line in
// *error saying why.
class VhciHost
{
public:
    static constexpr char DefaultFolder[] = "/sys/devices/platform/vhci_hcd.0";

    explicit VhciHost(const QString &folder = QLatin1String(DefaultFolder)) : m_Folder(folder) {}

    const QString &folder() const { return m_Folder; }
    // Whether this process can attach devices: the module is loaded and the process is root.
    bool usable(QString *error) const;
    // The lowest free high-speed port, or -1.
    int freePort(QString *error) const;
    // Hands the socket (one end of a connected stream socket, which the kernel keeps) to the port, as a
    // full-speed device of that devid ((bus << 16) | address).
    bool attach(int port, int socket, quint32 devid, QString *error) const;
    // Unplugs what is attached to the port; the kernel shuts the connection's socket down.
    bool detach(int port, QString *error) const;

private:
    bool writeFile(const char *name, const QByteArray &text, QString *error) const;

    QString m_Folder;
};
