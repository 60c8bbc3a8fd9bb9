/*
 * Every function that functions() puts in the table bumps the call count of one shared static
 * instance, records the handle it was given, and answers that instance's status. Reads also record
 * the size asked for and fill the caller's buffer. Because all state lives in that single
 * instance, reset() is what clears counts and settings left by an earlier use.
 */
#include "FakeLibrary.h"

#include <cstring>

namespace {

// Functions without a handle argument pass none, so lastHandle becomes null rather than keeping a
// handle from an earlier call.
FakeLibrary &called(HANDLE handle = nullptr)
{
    FakeLibrary &fake = FakeLibrary::instance();
    ++fake.calls;
    fake.lastHandle = handle;
    return fake;
}

// Writes 3 as the count even when status reports failure.
SiUsbXp::Status WINAPI fakeGetNumDevices(LPDWORD numDevices)
{
    *numDevices = 3;
    return called().status;
}

SiUsbXp::Status WINAPI fakeGetProductString(DWORD, LPVOID productString, DWORD)
{
    const QByteArray &text = called().productString;
    // A longer string is cut at the buffer size. A shorter one leaves the rest of the buffer as
    // the caller had it, with no NUL added.
    std::memcpy(productString, text.constData(),
                size_t(qMin(text.size(), int(SiUsbXp::ProductStringBufferSize))));
    return FakeLibrary::instance().status;
}

SiUsbXp::Status WINAPI fakeOpen(DWORD, HANDLE *handle)
{
    *handle = called().openedHandle;
    return FakeLibrary::instance().status;
}

SiUsbXp::Status WINAPI fakeClose(HANDLE handle)
{
    return called(handle).status;
}

SiUsbXp::Status WINAPI fakeRead(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned,
                                LPOVERLAPPED)
{
    FakeLibrary &fake = called(handle);
    fake.readAsked = bytesToRead;
    std::memset(buffer, 'r', bytesToRead);
    *bytesReturned = fake.readClaims ? fake.readClaims : bytesToRead;
    return fake.status;
}

SiUsbXp::Status WINAPI fakeWrite(HANDLE handle, LPVOID, DWORD bytesToWrite, LPDWORD bytesWritten,
                                 LPOVERLAPPED)
{
    *bytesWritten = bytesToWrite;
    return called(handle).status;
}

SiUsbXp::Status WINAPI fakeCheckRxQueue(HANDLE handle, LPDWORD numBytesInQueue, LPDWORD queueStatus)
{
    FakeLibrary &fake = called(handle);
    *numBytesInQueue = fake.queued;
    *queueStatus = 0;
    return fake.status;
}

SiUsbXp::Status WINAPI fakeFlushBuffers(HANDLE handle, BYTE, BYTE)
{
    return called(handle).status;
}

SiUsbXp::Status WINAPI fakeSetBaudRate(HANDLE handle, DWORD)
{
    return called(handle).status;
}

SiUsbXp::Status WINAPI fakeSetLineControl(HANDLE handle, WORD)
{
    return called(handle).status;
}

SiUsbXp::Status WINAPI fakeWriteLatch(HANDLE handle, BYTE, BYTE)
{
    return called(handle).status;
}

} // namespace

FakeLibrary &FakeLibrary::instance()
{
    static FakeLibrary fake;
    return fake;
}

void FakeLibrary::reset()
{
    // Assigning a default-built value restores every field, calls and lastHandle included.
    instance() = FakeLibrary();
}

SiUsbXp::Functions FakeLibrary::functions()
{
    SiUsbXp::Functions table;
    table.getNumDevices = fakeGetNumDevices;
    table.getProductString = fakeGetProductString;
    table.open = fakeOpen;
    table.close = fakeClose;
    table.read = fakeRead;
    table.write = fakeWrite;
    table.checkRxQueue = fakeCheckRxQueue;
    table.flushBuffers = fakeFlushBuffers;
    table.setBaudRate = fakeSetBaudRate;
    table.setLineControl = fakeSetLineControl;
    table.writeLatch = fakeWriteLatch;
    return table;
}
