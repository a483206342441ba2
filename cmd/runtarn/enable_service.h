// Switching on the launcher's own system service (platform kelmo only).
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "orvane-common/errs/errs.h"

namespace runtarn {

// Enables and starts the TARN service, then clears the set-user-ID and
// set-group-ID bits of the running executable. Every failure is reported.
[[nodiscard]] orvane::errs::Status enableService();

// The path of the running executable, as the kernel records it for this process.
[[nodiscard]] orvane::errs::Result<std::string> runningExecutable();

// A mode in the symbolic form of a long directory listing, e.g. -rwxr-xr-x.
std::string modeString(mode_t mode);

// Replaces the service manager's path and the running executable's path, so
// tests neither start the real service manager nor change their own binary.
// Pass none to go back to the real ones.
void overrideEnableServiceForTesting(std::optional<std::string> systemctl,
                                     std::optional<std::string> executable);

}  // namespace runtarn
