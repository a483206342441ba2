#include "orvane-common/commander/capture.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace orvane::commander {

std::string_view prefixSuffixSaver::fill(std::string& dst, std::string_view p) const {
  if (dst.size() < limit_) {
    size_t n = std::min(p.size(), limit_ - dst.size());
    dst.append(p.substr(0, n));
    p.remove_prefix(n);
  }
  return p;
}

errs::Status prefixSuffixSaver::Write(std::string_view p) {
  p = fill(head_, p);
  if (p.size() > limit_) {
    omitted_ += static_cast<int64_t>(p.size() - limit_);
    p.remove_prefix(p.size() - limit_);
  }
  p = fill(tail_, p);
  // The tail is full if anything is left: overwrite it as a ring.
  while (!p.empty()) {
    size_t n = std::min(p.size(), limit_ - tailPos_);
    std::copy_n(p.data(), n, tail_.begin() + static_cast<std::ptrdiff_t>(tailPos_));
    p.remove_prefix(n);
    omitted_ += static_cast<int64_t>(n);
    tailPos_ += n;
    if (tailPos_ == limit_) tailPos_ = 0;
  }
  return {};
}

std::string prefixSuffixSaver::Bytes() const {
  if (tail_.empty()) return head_;
  if (omitted_ == 0) return head_ + tail_;
  std::string out = head_;
  out += fmt::format("\n... omitting {} bytes ...\n", omitted_);
  out.append(tail_, tailPos_);
  out.append(tail_, 0, tailPos_);
  return out;
}

namespace {

std::string Timestamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

errs::Status WriteFile(const std::string& path, std::string_view data) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (!fd.valid()) return errs::FailErrno(errno, "open " + path);
  if (auto w = sys::WriteAll(fd.get(), data); !w) {
    return errs::FailErrno(w.error().Errno(), "write " + path);
  }
  if (auto c = fd.Close(); !c) return errs::FailErrno(c.error().Errno(), "close " + path);
  return {};
}

}  // namespace

errs::Result<SavedOutput> saveProcessOutput(const std::string& dir, const std::string& name,
                                            const std::optional<std::string>& out,
                                            const std::optional<std::string>& err) {
  return saveProcessOutput(dir, name, out, err, std::chrono::system_clock::now());
}

errs::Result<SavedOutput> saveProcessOutput(const std::string& dir, const std::string& name,
                                            const std::optional<std::string>& out,
                                            const std::optional<std::string>& err,
                                            std::chrono::system_clock::time_point now) {
  std::string stamp = Timestamp(now);
  // A program is usually named by its full path; its last element keeps the
  // file directly in the log directory, where nothing needs creating.
  std::string base = sys::BaseName(name);
  SavedOutput saved;
  if (out) {
    std::string path = sys::JoinPath({dir, fmt::format("{}-{}.stdout", base, stamp)});
    if (auto w = WriteFile(path, *out); !w) return errs::Fail(w.error());
    saved.stdoutPath = path;
  }
  if (err) {
    std::string path = sys::JoinPath({dir, fmt::format("{}-{}.stderr", base, stamp)});
    if (auto w = WriteFile(path, *err); !w) return errs::Fail(w.error());
    saved.stderrPath = path;
  }
  return saved;
}

}  // namespace orvane::commander
