// The seam, part three: an asynchronous bulk IN transfer on an opened device, submitted again and again.
#pragma once

#include <functional>

// Completions run on the thread that handles the bus's events (UsbBus::handleEvents), once per submit.
// The transfer must not be destroyed while it is submitted: cancel it and wait for its completion.
class UsbTransfer
{
public:
    // The UsbResult code of the transfer (UsbResult::Cancelled after a cancel) and the bytes it moved.
    using Completion = std::function<void(int result, const unsigned char *data, int transferred)>;

    virtual ~UsbTransfer() = default;

    // A UsbResult code; on success the completion follows.
    virtual int submit() = 0;
    // Asks for an early end; the completion still comes (cancelled, or with what it had).
    virtual void cancel() = 0;
};
