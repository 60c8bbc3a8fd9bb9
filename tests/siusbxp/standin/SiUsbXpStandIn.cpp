// A stand-in for the vendor's SiUSBXp.dll, for tests only: the eleven operations over the simulated
// boards of ZELVAN_VIRTUAL_BOARDS (with ZELVAN_VIRTUAL_SETUP, ZELVAN_VIRTUAL_TIME and
// ZELVAN_VIRTUAL_FLASH_DIR, real time by default), exported under the library's names.
#include "backends/EnvironmentBoards.h"
#include "sim/VirtualBridge.h"
#include "siusbxp/SiUsbXpApi.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <atomic>
#include <type_traits>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

// SI_Read waits for all the bytes asked for, as the vendor documents its read, up to this time; then it
// hands out what came and reports SI_READ_TIMED_OUT. A caller that asks for more than is queued shows.
constexpr int ReadTimeoutMs = 500;

// ZELVAN_STANDIN_UNPLUG_AFTER=N unplugs every board once the host has written N bytes through SI_Write
// in all, counted from the library's load: a test's way to lose a board mid-flash at a chosen point.
constexpr char UnplugAfterVariable[] = "ZELVAN_STANDIN_UNPLUG_AFTER";
// ZELVAN_STANDIN_UNPLUG_FILE=PATH unplugs every board once a file PATH exists: a script's way to pull the
// plug at a moment of its own and time what follows. Looked for as the host calls, at most this often,
// so that the host's queue polling does not turn into a file system call each.
constexpr char UnplugFileVariable[] = "ZELVAN_STANDIN_UNPLUG_FILE";
constexpr qint64 UnplugFileCheckNs = 10'000'000;

struct StandIn
{
    VirtualBridge bridge;
    qint64 unplugAfter = -1;
    std::atomic<qint64> written{0};
    const QString unplugFile = qEnvironmentVariable(UnplugFileVariable);
    QElapsedTimer clock;
    std::atomic<qint64> nextFileCheckNs{0};
    std::atomic<bool> unpluggedByFile{false};

    StandIn()
    {
        plugEnvironmentBoards(bridge);
        bool valid = false;
        const qint64 bytes = qEnvironmentVariable(UnplugAfterVariable).toLongLong(&valid);
        if (valid && bytes >= 0)
            unplugAfter = bytes;
        clock.start();
    }

    void unplugAll()
    {
        for (VirtualBoard board : bridge.boards())
            board.unplug();
    }

    void countWritten(DWORD bytes)
    {
        const qint64 before = written.fetch_add(bytes);
        if (unplugAfter >= 0 && before < unplugAfter && before + qint64(bytes) >= unplugAfter) {
            unplugAll();
            qCritical("SiUSBXp.dll stand-in: every board unplugged after %lld bytes written",
                      before + qint64(bytes));
        }
    }

    void checkUnplugFile()
    {
        if (unplugFile.isEmpty() || unpluggedByFile.load())
            return;
        const qint64 now = clock.nsecsElapsed();
        qint64 due = nextFileCheckNs.load();
        // One caller of those that find the check due makes it.
        if (now < due || !nextFileCheckNs.compare_exchange_strong(due, now + UnplugFileCheckNs))
            return;
        if (QFileInfo::exists(unplugFile) && !unpluggedByFile.exchange(true)) {
            unplugAll();
            qCritical("SiUSBXp.dll stand-in: every board unplugged as %s appeared",
                      qUtf8Printable(unplugFile));
        }
    }
};

// The library's state, with the plug pulled first when the trigger file has appeared.
StandIn &standIn()
{
    static StandIn instance;
    instance.checkUnplugFile();
    return instance;
}

Bridge::Handle bridgeHandle(HANDLE handle)
{
    return Bridge::Handle(reinterpret_cast<quintptr>(handle));
}

quint32 *dwordPointer(LPDWORD value)
{
    static_assert(sizeof(DWORD) == sizeof(quint32), "DWORD is 32 bits");
    return reinterpret_cast<quint32 *>(value);
}

} // namespace

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_GetNumDevices(LPDWORD numDevices)
{
    return standIn().bridge.getNumDevices(dwordPointer(numDevices));
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_GetProductString(DWORD deviceNum, LPVOID productString,
                                                          DWORD options)
{
    return standIn().bridge.getProductString(deviceNum, static_cast<char *>(productString), options);
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_Open(DWORD deviceNum, HANDLE *handle)
{
    if (!handle)
        return Bridge::InvalidParameter;
    Bridge::Handle opened = Bridge::NoHandle;
    const Bridge::Status status = standIn().bridge.open(deviceNum, &opened);
    *handle = status == Bridge::Success ? reinterpret_cast<HANDLE>(opened) : INVALID_HANDLE_VALUE;
    return status;
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_Close(HANDLE handle)
{
    return standIn().bridge.close(bridgeHandle(handle));
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_Read(HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                                              LPDWORD bytesReturned, LPOVERLAPPED overlapped)
{
    VirtualBridge &bridge = standIn().bridge;
    Bridge::Status status = Bridge::transferArguments(buffer, dwordPointer(bytesReturned), bytesToRead,
                                                      Bridge::MaxReadLength, overlapped);
    if (status != Bridge::Success)
        return status;
    *bytesReturned = 0;
    QElapsedTimer waited;
    waited.start();
    while (*bytesReturned < bytesToRead) {
        quint32 got = 0;
        status = bridge.read(bridgeHandle(handle), static_cast<char *>(buffer) + *bytesReturned,
                             bytesToRead - *bytesReturned, &got, nullptr);
        if (status != Bridge::Success)
            return status;
        *bytesReturned += got;
        const qint64 leftMs = ReadTimeoutMs - waited.elapsed();
        if (*bytesReturned < bytesToRead && leftMs <= 0)
            return Bridge::ReadTimedOut;
        if (*bytesReturned < bytesToRead)
            bridge.waitRxQueue(bridgeHandle(handle), quint32(leftMs) * 1000);
    }
    return Bridge::Success;
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_Write(HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                                               LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    StandIn &library = standIn();
    const Bridge::Status status = library.bridge.write(bridgeHandle(handle), buffer, bytesToWrite,
                                                       dwordPointer(bytesWritten), overlapped);
    if (status == Bridge::Success)
        library.countWritten(*bytesWritten);
    return status;
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_CheckRXQueue(HANDLE handle, LPDWORD numBytesInQueue,
                                                      LPDWORD queueStatus)
{
    return standIn().bridge.checkRxQueue(bridgeHandle(handle), dwordPointer(numBytesInQueue),
                                         dwordPointer(queueStatus));
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_FlushBuffers(HANDLE handle, BYTE flushTransmit, BYTE flushReceive)
{
    return standIn().bridge.flushBuffers(bridgeHandle(handle), flushTransmit, flushReceive);
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_SetBaudRate(HANDLE handle, DWORD baudRate)
{
    return standIn().bridge.setBaudRate(bridgeHandle(handle), baudRate);
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_SetLineControl(HANDLE handle, WORD lineControl)
{
    return standIn().bridge.setLineControl(bridgeHandle(handle), lineControl);
}

STANDIN_EXPORT SiUsbXp::Status WINAPI SI_WriteLatch(HANDLE handle, BYTE mask, BYTE latch)
{
    return standIn().bridge.writeLatch(bridgeHandle(handle), mask, latch);
}

// The exports have the signatures the back end calls them with.
static_assert(std::is_same_v<decltype(&SI_GetNumDevices), SiUsbXp::GetNumDevicesFn>);
static_assert(std::is_same_v<decltype(&SI_GetProductString), SiUsbXp::GetProductStringFn>);
static_assert(std::is_same_v<decltype(&SI_Open), SiUsbXp::OpenFn>);
static_assert(std::is_same_v<decltype(&SI_Close), SiUsbXp::CloseFn>);
static_assert(std::is_same_v<decltype(&SI_Read), SiUsbXp::ReadFn>);
static_assert(std::is_same_v<decltype(&SI_Write), SiUsbXp::WriteFn>);
static_assert(std::is_same_v<decltype(&SI_CheckRXQueue), SiUsbXp::CheckRxQueueFn>);
static_assert(std::is_same_v<decltype(&SI_FlushBuffers), SiUsbXp::FlushBuffersFn>);
static_assert(std::is_same_v<decltype(&SI_SetBaudRate), SiUsbXp::SetBaudRateFn>);
static_assert(std::is_same_v<decltype(&SI_SetLineControl), SiUsbXp::SetLineControlFn>);
static_assert(std::is_same_v<decltype(&SI_WriteLatch), SiUsbXp::WriteLatchFn>);
