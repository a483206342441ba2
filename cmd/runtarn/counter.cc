#include "cmd/runtarn/counter.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "cmd/runtarn/report.h"
#include "internal/pkg/futil/futil.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace errs = orvane::errs;
namespace sys = orvane::sys;

NewCounterResult newCounter(const orvane::slog::Logger& logger, std::string fileName) {
  if (fileName.empty()) return {counter(0, std::move(fileName), logger), {}};
  tarn::futil::IntResult r = tarn::futil::ParseInt(fileName);
  if (r.err && !errs::IsNotExist(r.err)) logPrintError(logger, "could not read counter", {{"error", r.err}});
  // A value out of range still comes with its nearest limit; only a negative one is dropped.
  return {counter(r.value < 0 ? 0 : r.value, std::move(fileName), logger), r.err};
}

errs::Status counter::increment() {
  // A file holding a number beyond the range reads as the largest one; stay there.
  if (cnt_ < std::numeric_limits<int64_t>::max()) ++cnt_;
  if (fileName_.empty()) return {};
  const std::string dir = sys::DirName(fileName_);
  // Resolved safely on every write: the daemon's user may rename what lies along it.
  auto opened = sys::ResolveDir(dir, {.createMode = 0755});
  if (!opened) {
    logPrintError(logger_, "could not create directory", {{"error", opened.error()}, {"directory", dir}});
    return errs::Fail(opened.error());
  }
  // Replaced whole: a crash or a full disk must not leave an empty file, which would
  // read as no failures at all.
  if (auto s = tarn::futil::WriteIntAt(*opened, sys::BaseName(fileName_), cnt_); !s) {
    logPrintError(logger_, "could not write counter", {{"error", s.error()}});
    return s;
  }
  return {};
}

errs::Status counter::reset() {
  cnt_ = 0;
  if (fileName_.empty()) return {};
  errs::Error err;
  if (auto dir = sys::ResolveDir(sys::DirName(fileName_)); !dir) {
    if (errs::IsNotExist(dir.error())) return {};
    err = dir.error();
  } else if (::unlinkat(dir->fd.get(), sys::BaseName(fileName_).c_str(), 0) != 0 && errno != ENOENT) {
    err = errs::Error::FromErrno(errno, "remove " + fileName_);
  }
  if (!err) return {};
  logPrintError(logger_, "could not remove file", {{"error", err}, {"file", fileName_}});
  return errs::Fail(err);
}

}  // namespace runtarn
