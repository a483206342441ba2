// Switching on the launcher's own system service (platform kelmo only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "orvane-common/errs/errs.h"
#include "orvane-common/slog/slog.h"

namespace runtarn {

// The path of the running executable, as the kernel records it for this process.
[[nodiscard]] orvane::errs::Result<std::string> runningExecutable();

// What service enabling acts on: the host's service manager and the launcher's
// own executable file.
struct ServiceManager {
  std::string systemctl = "/usr/bin/systemctl";
  std::function<orvane::errs::Result<std::string>()> ownExecutable = runningExecutable;
};

// Enables and starts the TARN service through `manager`, then clears the
// set-user-ID and set-group-ID bits of the launcher's executable. Every failure is
// reported on `logger` (and standard error).
[[nodiscard]] orvane::errs::Status enableService(const orvane::slog::Logger& logger,
                                                 const ServiceManager& manager);

// A mode in the symbolic form of a long directory listing, e.g. -rwxr-xr-x.
std::string modeString(mode_t mode);

}  // namespace runtarn
