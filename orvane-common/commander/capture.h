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

// A program's error output on its way to the log directory. Every write goes to a
// spool file there, whose name is removed as soon as it is made, so memory stays
// bounded however much the program writes; and to the bounded excerpt for the log
// record. Writing never fails: a spool that could not be made or written is
// reported by Save, and the excerpt is kept either way. One writer at a time.
class OutputSpool : public sys::Writer {
 public:
  OutputSpool(const std::string& dir, size_t excerptLimit);
  errs::Status Write(std::string_view p) override;
  // The excerpt of everything written, as prefixSuffixSaver::Bytes gives it.
  std::string Excerpt() const { return excerpt_.Bytes(); }
  // Saves everything written as <dir>/<last element of name>-<local time>.stderr,
  // created the way saveProcessOutput creates its files; returns its path.
  [[nodiscard]] errs::Result<std::string> Save(const std::string& name,
                                               std::chrono::system_clock::time_point now);

 private:
  std::string dir_;
  sys::Fd dirFd_;
  sys::Fd spool_;
  errs::Error err_;  // why the spool is unusable
  prefixSuffixSaver excerpt_;
};

struct SavedOutput {
  std::string stdoutPath;  // empty when no standard output was given
  std::string stderrPath;  // empty when no error output was given
};

// Writes out and err into `dir` as <name>-<local time>.stdout/.stderr, the
// time as 2025-03-14T09-26-53. Only the last element of `name` is used, so the
// files land directly in `dir`. An absent buffer writes no file, an empty one
// an empty file. On failure nothing more is written and no path is returned.
//
// `dir` may be writable by another user, so each file is created new (never
// through a link, never over something already there) with mode 0600. A name
// held by a regular file (an earlier failure in the same second) moves on to
// <name>-<time>.1.stderr and so on; anything else there (a link, a FIFO, a file
// with other names) is refused and left untouched, and the save fails.
[[nodiscard]] errs::Result<SavedOutput> saveProcessOutput(const std::string& dir,
                                                          const std::string& name,
                                                          const std::optional<std::string>& out,
                                                          const std::optional<std::string>& err);
[[nodiscard]] errs::Result<SavedOutput> saveProcessOutput(
    const std::string& dir, const std::string& name, const std::optional<std::string>& out,
    const std::optional<std::string>& err, std::chrono::system_clock::time_point now);

}  // namespace orvane::commander
