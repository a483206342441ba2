// What the runner keeps of a failed program's error output: a bounded excerpt
// for its log record, and whole files in the log directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::commander {

// Keeps the first and the last `limit` bytes written, and counts the rest.
class prefixSuffixSaver : public sys::Writer {
 public:
  explicit prefixSuffixSaver(size_t limit) : limit_(limit) {}
  // Takes all of `p`; never fails.
  errs::Status Write(std::string_view p) override;
  // The head, then "\n... omitting N bytes ...\n" and the tail when bytes were dropped.
  std::string Bytes() const;

 private:
  std::string_view fill(std::string& dst, std::string_view p) const;

  size_t limit_;
  std::string head_;
  std::string tail_;
  size_t tailPos_ = 0;
  int64_t omitted_ = 0;
};

struct SavedOutput {
  std::string stdoutPath;  // empty when no standard output was given
  std::string stderrPath;  // empty when no error output was given
};

// Writes out and err into `dir` as <name>-<local time>.stdout/.stderr, the
// time as 2025-03-14T09-26-53. Only the last element of `name` is used, so the
// files land directly in `dir`. An absent buffer writes no file, an empty one
// an empty file. On failure nothing more is written and no path is returned.
[[nodiscard]] errs::Result<SavedOutput> saveProcessOutput(const std::string& dir,
                                                          const std::string& name,
                                                          const std::optional<std::string>& out,
                                                          const std::optional<std::string>& err);
[[nodiscard]] errs::Result<SavedOutput> saveProcessOutput(
    const std::string& dir, const std::string& name, const std::optional<std::string>& out,
    const std::optional<std::string>& err, std::chrono::system_clock::time_point now);

}  // namespace orvane::commander
