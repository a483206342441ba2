// Facts about the host the kernel reports.
#pragma once

#include <chrono>

#include "orvane-common/errs/errs.h"

namespace tarn::systeminfo {

// Time since the host booted, in whole seconds as the kernel counts them.
[[nodiscard]] orvane::errs::Result<std::chrono::nanoseconds> Uptime();

}  // namespace tarn::systeminfo
