// The exit-status file the daemon leaves behind after an overlay run, and the
// emptying of state files.
#pragma once

#include <string>

#include "internal/pkg/exitstatus/exitstatus.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/slog/slog.h"

namespace runtarn {

// VarStateDir joined with "exit-status".
std::string exitStatusFile();

struct LastExitStatus {
  tarn::exitstatus::ExitStatus status;
  orvane::errs::Error err;
};
// The status the daemon left in the exit-status file. Any failure to read it
// (missing, empty, malformed) is reported on `logger` and gives GeneralFailure
// with the error.
LastExitStatus lastExitStatus(const orvane::slog::Logger& logger);

// Makes sure `path` exists and is empty, creating its directories; failures are
// reported on `logger`.
[[nodiscard]] orvane::errs::Status touchFile(const orvane::slog::Logger& logger, const std::string& path);

}  // namespace runtarn
