/*
 * Asks the kernel's sysinfo call for the seconds since boot and returns them as nanoseconds, or
 * the errno failure.
 */
#include "internal/pkg/systeminfo/systeminfo.h"

#include <sys/sysinfo.h>

#include <cerrno>

namespace tarn::systeminfo {

orvane::errs::Result<std::chrono::nanoseconds> Uptime() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return orvane::errs::FailErrno(errno, "sysinfo");
  return std::chrono::seconds(info.uptime);
}

}  // namespace tarn::systeminfo
