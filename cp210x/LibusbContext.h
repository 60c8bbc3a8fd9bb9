// A libusb-1.0 session, shared by the bus and every device and handle taken from it so it ends last.
#pragma once

#include <libusb.h>
#include <memory>

using LibusbContext = std::shared_ptr<libusb_context>;

// A new session, or null when libusb cannot start (no USB on this machine, say).
LibusbContext openLibusbContext();
