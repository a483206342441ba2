/*
 * Builds the status texts sent to the service manager; pauseText turns a pause into rounded
 * milliseconds, seconds, or minutes and seconds for pausingStatus.
 */
#include "cmd/runtarn/phase_status.h"

#include <fmt/format.h>

namespace runtarn {

namespace {

// Halves round up, as a reader expects.
std::string pauseText(std::chrono::nanoseconds pause) {
  using namespace std::chrono;
  // Adding 500us before truncating rounds to the nearest millisecond: 999'600us becomes 1000ms,
  // fails the below-one-second test and reads as 1s.
  if (const auto ms = duration_cast<milliseconds>(pause + 500us); ms < 1s) return fmt::format("{}ms", ms.count());
  const int64_t s = duration_cast<seconds>(pause + 500ms).count();
  if (s < 60) return fmt::format("{}s", s);
  // 600s prints 10min; 572'300ms rounds to 572s and prints 9min 32s.
  if (s % 60 == 0) return fmt::format("{}min", s / 60);
  return fmt::format("{}min {}s", s / 60, s % 60);
}

}  // namespace

std::string installingStatus(std::string_view version) {
  if (version.empty()) return "installing tarn";
  return fmt::format("installing tarn {}", version);
}

std::string runningStatus(std::string_view program, pid_t pid) {
  return fmt::format("running {} (pid {})", program, pid);
}

std::string pausingStatus(std::chrono::nanoseconds pause, int64_t failures) {
  return fmt::format("pausing {} after {} failure{}", pauseText(pause), failures, failures == 1 ? "" : "s");
}

}  // namespace runtarn
