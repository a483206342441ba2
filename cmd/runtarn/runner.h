// Knobs of the daemon runner that are process-wide in production and need to be
// different in tests.
#pragma once

#include <chrono>
#include <optional>

namespace runtarn {

// The application configuration's Installer.StopTimeout, unless overridden.
std::chrono::nanoseconds stopTimeout();
// Replaces the stop timeout for this process; none goes back to the configuration.
void overrideStopTimeout(std::optional<std::chrono::nanoseconds> timeout);

}  // namespace runtarn
