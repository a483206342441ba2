/*
 * Names exit codes through a fixed table and keeps a code in a one-number state file, using
 * futil's whole-file replacement to write it and its parser to read it.
 */
#include "internal/pkg/exitstatus/exitstatus.h"

#include <map>

#include "internal/pkg/futil/futil.h"

namespace tarn::exitstatus {

using orvane::errs::Error;
using orvane::errs::Status;

namespace {

const std::map<int64_t, std::string>& names() {
  static const std::map<int64_t, std::string> table = {
      {GeneralFailure.Code(), "general program failure"},
      {BadUsage.Code(), "bad usage"},
      {AlreadyRunning.Code(), "already running"},
      {ChildAbnormalExit.Code(), "child abnormal exit"},
      {ChildRunError.Code(), "child run error"},
      {ChildStartError.Code(), "child start error"},
      {ChildSignaled.Code(), "child signaled"},
      {InitFailed.Code(), "init failed"},
      {MustBeRoot.Code(), "must be run as root"},
  };
  return table;
}

}  // namespace

std::string ExitStatus::String() const {
  // Codes absent from the table, Success and negatives included, fall back to decimal, so 0 gives
  // "0" and -3 gives "-3".
  auto it = names().find(code_);
  if (it != names().end()) return it->second;
  return std::to_string(code_);
}

Status ExitStatus::Save(const std::string& path) const { return futil::WriteInt(path, code_); }

Status ExitStatus::Load(const std::string& path) {
  futil::IntResult r = futil::ParseInt(path);
  // Returning before the assignment keeps code_ even on a range error, where r.value holds the
  // clamped limit.
  if (r.err) return orvane::errs::Fail(r.err);
  code_ = r.value;
  return {};
}

}  // namespace tarn::exitstatus
