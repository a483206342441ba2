// Ends the process after a configuration that cannot be loaded.
#pragma once

#include "orvane-common/errs/errs.h"

namespace tarn::config {

// Writes the error's text and a line end to standard error and exits with status 1,
// without running exit handlers: no logger exists yet and other threads may hold locks.
[[noreturn]] void Fatal(const orvane::errs::Error& e);

}  // namespace tarn::config
