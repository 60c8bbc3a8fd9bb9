// Waiting in the main thread for something the device workers report through queued signals.
#pragma once

#include <functional>

// Handles events until the condition holds; false when the time ran out first.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);
