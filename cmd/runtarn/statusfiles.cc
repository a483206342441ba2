/*
 * Reads the exit status left in the state directory and empties state files in place. A read
 * failure becomes GeneralFailure together with the error, logged once here. touchFile resolves the
 * parent through ResolveDir, creating missing directories with mode 0755. It then puts a fresh
 * empty 0644 file at the name, logging each failure with the directory or file it concerns.
 */
#include "cmd/runtarn/statusfiles.h"

#include "cmd/runtarn/report.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/futil/futil.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace errs = orvane::errs;
namespace sys = orvane::sys;
using tarn::exitstatus::ExitStatus;

std::string exitStatusFile() {
  return sys::JoinPath({tarn::env::Env().Path(tarn::env::kVarStateDir), "exit-status"});
}

LastExitStatus lastExitStatus(const orvane::slog::Logger& logger) {
  tarn::futil::IntResult r = tarn::futil::ParseInt(exitStatusFile());
  if (r.err) {
    logPrintError(logger, "couldn't read exit status", {{"error", r.err}});
    // The error goes back beside the status, so callers can tell a real failure status from one
    // that could not be read.
    return {tarn::exitstatus::GeneralFailure, r.err};
  }
  return {ExitStatus(r.value), {}};
}

errs::Status touchFile(const orvane::slog::Logger& logger, const std::string& path) {
  const std::string dir = sys::DirName(path);
  // A directory that cannot be created, for example because a file sits where it should be, fails
  // here and is reported with that directory.
  auto opened = sys::ResolveDir(dir, {.createMode = 0755});
  if (!opened) {
    logPrintError(logger, "couldn't create directory", {{"error", opened.error()}, {"dir", dir}});
    return errs::Fail(opened.error());
  }
  // Replaced by an empty file rather than truncated, so that nothing planted at
  // the name is ever written through.
  if (auto s = tarn::futil::ReplaceFileAt(*opened, sys::BaseName(path), "", 0644); !s) {
    logPrintError(logger, "couldn't truncate file", {{"error", s.error()}, {"fileName", path}});
    return s;
  }
  return {};
}

}  // namespace runtarn
