#include "cmd/runtarn/statusfiles.h"

#include "cmd/runtarn/launcher.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/futil/futil.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace errs = orvane::errs;
namespace sys = orvane::sys;
using tarn::exitstatus::ExitStatus;

std::string exitStatusFile() {
  return sys::JoinPath({tarn::env::Env().Path(tarn::env::kVarStateDir), "exit-status"});
}

LastExitStatus lastExitStatus() {
  tarn::futil::IntResult r = tarn::futil::ParseInt(exitStatusFile());
  if (r.err) {
    logPrintError("couldn't read exit status", {{"error", r.err}});
    return {tarn::exitstatus::GeneralFailure, r.err};
  }
  return {ExitStatus(r.value), {}};
}

errs::Status touchFile(const std::string& path) {
  const std::string dir = sys::DirName(path);
  if (auto s = sys::MkdirAll(dir, 0755); !s) {
    logPrintError("couldn't create directory", {{"error", s.error()}, {"dir", dir}});
    return s;
  }
  // Replaced by an empty file rather than truncated, so that nothing planted at
  // the name is ever written through.
  if (auto s = tarn::futil::ReplaceFile(path, "", 0644); !s) {
    logPrintError("couldn't truncate file", {{"error", s.error()}, {"fileName", path}});
    return s;
  }
  return {};
}

}  // namespace runtarn
