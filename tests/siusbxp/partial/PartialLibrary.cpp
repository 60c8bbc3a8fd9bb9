// A library named SiUSBXp.dll that lacks two of the eleven operations (SI_CheckRXQueue and SI_WriteLatch),
// as an unrelated or older library of that name would: for the back end's test of a missing operation.
#include <windows.h>

#define PARTIAL_EXPORT extern "C" __declspec(dllexport)

namespace {
constexpr int DeviceNotFound = 0xFF;
}

PARTIAL_EXPORT int WINAPI SI_GetNumDevices(LPDWORD)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_GetProductString(DWORD, LPVOID, DWORD)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_Open(DWORD, HANDLE *)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_Close(HANDLE)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_Read(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_Write(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_FlushBuffers(HANDLE, BYTE, BYTE)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_SetBaudRate(HANDLE, DWORD)
{
    return DeviceNotFound;
}
PARTIAL_EXPORT int WINAPI SI_SetLineControl(HANDLE, WORD)
{
    return DeviceNotFound;
}
