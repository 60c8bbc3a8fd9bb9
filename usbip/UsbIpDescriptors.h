// The standard descriptors of a simulated CP210x, as its part and its board make them.
#pragma once

#include "sim/SimulatedUsbPort.h"

#include <QByteArray>
#include <QString>

namespace UsbIpDescriptors {

// 18 bytes: the port's IDs, the part's releases, strings 1 (manufacturer), 2 (product) and 3 (serial
// number, when the port shows one), one configuration.
QByteArray device(const SimulatedUsbPort &port);
// The configuration with its one vendor-specific interface and the part's two bulk endpoints of
// 64-byte packets (none on a port that shows no endpoints).
QByteArray configuration(const SimulatedUsbPort &port);
// String 0 is the list of languages (US English); others the chip's strings in UTF-16LE. Empty for an
// index the chip has no string for.
QByteArray string(quint8 index, const SimulatedUsbPort &port, const QString &serialNumber,
                  const QString &description);

} // namespace UsbIpDescriptors
