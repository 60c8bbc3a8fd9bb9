// Results of the USB calls behind the back end's seam: a byte count or zero for success, these for failure.
#pragma once

// The values are libusb-1.0's error codes, so the libusb side hands its results through unchanged (it
// checks the match at compile time) and a simulated bus answers in the same terms.
namespace UsbResult {

constexpr int Success = 0;
constexpr int Io = -1;
constexpr int InvalidParam = -2;
constexpr int Access = -3;
constexpr int NoDevice = -4;
constexpr int NotFound = -5;
constexpr int Busy = -6;
constexpr int Timeout = -7;
constexpr int Overflow = -8;
constexpr int Pipe = -9;
constexpr int Interrupted = -10;
constexpr int NoMem = -11;
constexpr int NotSupported = -12;
constexpr int Other = -99;
// Not a libusb error code: the end of an asynchronous transfer that was cancelled.
constexpr int Cancelled = -100;

} // namespace UsbResult
