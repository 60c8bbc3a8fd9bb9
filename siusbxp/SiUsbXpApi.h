// The eleven operations of the vendor's USBXpress library (SiUSBXp.dll) as this program calls them: their
// exported names and signatures, declared here from what the program passes and relies on. The stand-in
// library of the tests is checked against the same types.
#pragma once

#include <windows.h>

namespace SiUsbXp {

// The library's status values are the bridge layer's (usb/bridge/BridgeDefs.h), passed on unchanged.
using Status = int;

using GetNumDevicesFn = Status(WINAPI *)(LPDWORD numDevices);
using GetProductStringFn = Status(WINAPI *)(DWORD deviceNum, LPVOID productString, DWORD options);
using OpenFn = Status(WINAPI *)(DWORD deviceNum, HANDLE *handle);
using CloseFn = Status(WINAPI *)(HANDLE handle);
using ReadFn = Status(WINAPI *)(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned,
                                LPOVERLAPPED overlapped);
using WriteFn = Status(WINAPI *)(HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                 LPOVERLAPPED overlapped);
using CheckRxQueueFn = Status(WINAPI *)(HANDLE handle, LPDWORD numBytesInQueue, LPDWORD queueStatus);
using FlushBuffersFn = Status(WINAPI *)(HANDLE handle, BYTE flushTransmit, BYTE flushReceive);
using SetBaudRateFn = Status(WINAPI *)(HANDLE handle, DWORD baudRate);
using SetLineControlFn = Status(WINAPI *)(HANDLE handle, WORD lineControl);
using WriteLatchFn = Status(WINAPI *)(HANDLE handle, BYTE mask, BYTE latch);

// The library's file name, as the program looks for it.
constexpr wchar_t LibraryFileName[] = L"SiUSBXp.dll";

// The library's buffer for a product string; the text and its NUL fit in it.
constexpr DWORD ProductStringBufferSize = 256;

// The exported names, in the order of Functions' members.
constexpr const char *ExportNames[] = {
    "SI_GetNumDevices", "SI_GetProductString", "SI_Open",         "SI_Close",       "SI_Read",
    "SI_Write",         "SI_CheckRXQueue",     "SI_FlushBuffers", "SI_SetBaudRate", "SI_SetLineControl",
    "SI_WriteLatch",
};
constexpr int ExportCount = sizeof(ExportNames) / sizeof(ExportNames[0]);

// The library's operations, resolved from one loaded module; every member is set.
struct Functions
{
    GetNumDevicesFn getNumDevices = nullptr;
    GetProductStringFn getProductString = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    CheckRxQueueFn checkRxQueue = nullptr;
    FlushBuffersFn flushBuffers = nullptr;
    SetBaudRateFn setBaudRate = nullptr;
    SetLineControlFn setLineControl = nullptr;
    WriteLatchFn writeLatch = nullptr;
};

} // namespace SiUsbXp
