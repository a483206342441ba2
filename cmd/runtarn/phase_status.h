// The status texts the service manager shows for each phase of the launcher.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtarn {

// "installing tarn", with the version once the package index has named it.
std::string installingStatus(std::string_view version = {});
// "running tarnsuper (pid 4711)".
std::string runningStatus(std::string_view program, pid_t pid);
// "pausing 40s after 3 failures": the pause rounded to whole seconds (minutes
// and seconds from one minute on, milliseconds below one second).
std::string pausingStatus(std::chrono::nanoseconds pause, int64_t failures);
inline constexpr std::string_view kStoppingStatus = "stopping";

}  // namespace runtarn
