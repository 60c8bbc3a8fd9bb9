// Listing COM ports through SetupAPI.
#include "com/windows/SetupApiPortSource.h"

#include <QScopeGuard>
// The ports class and the property key are defined here: initguid.h comes before their headers.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

namespace {

// cfgmgr32.h's MaxDeviceIdLength, which setupapi.h does not bring.
constexpr DWORD MaxDeviceIdLength = 200;

// Reads a REG_SZ value into a zeroed 256-character buffer. The size passed is one character short,
// so the last character always stays a terminator. The returned byte count is turned into
// characters and the text is cut at the first NUL, because the stored value may or may not carry
// its own terminator. For example, "COM3" stored with its NUL is 10 bytes, which gives 5
// characters and then "COM3". A failed query, including a value too long for the buffer, or any
// type but REG_SZ gives an empty string.
QString registryText(HKEY key, const wchar_t *value)
{
    wchar_t text[256] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return QString();
    return QString::fromWCharArray(text, int(size / sizeof(wchar_t))).section(QChar(0), 0, 0);
}

// The device's hardware key is opened read-only and closed before returning. A key that cannot be
// opened gives an empty name, and ports() then skips the device.
QString portName(HDEVINFO devices, SP_DEVINFO_DATA *device)
{
    const HKEY key = SetupDiOpenDevRegKey(devices, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return QString();
    const QString name = registryText(key, L"PortName");
    RegCloseKey(key);
    return name;
}

QString instanceId(HDEVINFO devices, SP_DEVINFO_DATA *device)
{
    // The size passed counts the terminator, so IDs of up to 199 characters fit. A longer one
    // makes the call fail and gives an empty ID.
    wchar_t id[MaxDeviceIdLength + 1] = {};
    if (!SetupDiGetDeviceInstanceIdW(devices, device, id, MaxDeviceIdLength, nullptr))
        return QString();
    return QString::fromWCharArray(id);
}

// The product string the bus reported. A failed query or a non-string type gives an empty string,
// which makes ports() fall back to the driver's description.
QString busDescription(HDEVINFO devices, SP_DEVINFO_DATA *device)
{
    wchar_t text[256] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(devices, device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                   reinterpret_cast<BYTE *>(text), sizeof text - sizeof(wchar_t), nullptr,
                                   0) ||
        type != DEVPROP_TYPE_STRING)
        return QString();
    return QString::fromWCharArray(text);
}

// Follows the same pattern for SPDRP_ properties: one character is kept back as a terminator, and
// anything but REG_SZ counts as absent.
QString registryProperty(HDEVINFO devices, SP_DEVINFO_DATA *device, DWORD property)
{
    wchar_t text[256] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(devices, device, property, &type, reinterpret_cast<BYTE *>(text),
                                           sizeof text - sizeof(wchar_t), nullptr) ||
        type != REG_SZ)
        return QString();
    return QString::fromWCharArray(text);
}

} // namespace

bool SetupApiPortSource::ports(QVector<ComPortRecord> *ports)
{
    // Cleared first, so a false return leaves an empty list.
    ports->clear();
    // DIGCF_PRESENT restricts the list to devices attached now.
    const HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return false;
    const auto release = qScopeGuard([devices] { SetupDiDestroyDeviceInfoList(devices); });
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The loop ends at the first index the enumeration refuses, which is the end of the list.
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        ComPortRecord record;
        // Uppercased, so a device registered as "com3" is listed as "COM3".
        record.name = portName(devices, &device).toUpper();
        // Printer ports (LPT1) stand in the same class.
        if (!record.name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
            continue;
        record.instanceId = instanceId(devices, &device);
        QString description = busDescription(devices, &device);
        if (description.isEmpty())
            description = registryProperty(devices, &device, SPDRP_DEVICEDESC);
        if (description.isEmpty())
            description = registryProperty(devices, &device, SPDRP_FRIENDLYNAME);
        record.description = description.toUtf8();
        ports->append(record);
    }
    return true;
}

bool SetupApiPortSource::exists(const QString &name)
{
    const auto *wide = reinterpret_cast<const wchar_t *>(name.utf16());
    wchar_t target[1024];
    // Nonzero means the name has a DOS device link. A target longer than 1024 characters also
    // returns 0 here and falls through to the attribute check.
    if (QueryDosDeviceW(wide, target, 1024) != 0)
        return true;
    // Wine's QueryDosDevice knows no port of its dosdevices folder; asked for the device's attributes, it
    // answers ERROR_BAD_DEV_TYPE for a name with no link and another error for one it opens. Windows
    // answers a missing port with ERROR_FILE_NOT_FOUND.
    const QString path = QStringLiteral("\\\\.\\") + name;
    // The device namespace path, for example \\.\COM3.
    if (GetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16())) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = GetLastError();
    // Only these three "no such thing" answers mean absent; any other error counts as a port that
    // exists.
    return error != ERROR_BAD_DEV_TYPE && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}
