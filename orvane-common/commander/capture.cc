#include "orvane-common/commander/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "orvane-common/sys/dirfile.h"
#include "orvane-common/sys/safedir.h"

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

// The most names tried for one file: more failures of one program within one
// second than this are not kept.
constexpr int kMaxNameAttempts = 100;

std::string Timestamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The log directory, resolved without following a link that another user
// could have put on the way; never created.
errs::Result<sys::Fd> OpenDir(const std::string& dir) {
  auto opened = sys::ResolveDir(dir.empty() ? "." : dir);
  if (!opened) return errs::Fail(opened.error());
  return std::move(opened->fd);
}

struct NewFile {
  sys::Fd fd;
  std::string path;
};

// Creates <stem><suffix> in `dir`, or <stem>.1<suffix> and so on when a regular
// file (an earlier failure of the same program in the same second) holds the
// name. Anything else there is refused; nothing there is ever opened.
errs::Result<NewFile> CreateNew(int dir, const std::string& dirPath, const std::string& stem,
                                std::string_view suffix) {
  for (int n = 0; n < kMaxNameAttempts; ++n) {
    std::string name = n == 0 ? fmt::format("{}{}", stem, suffix) : fmt::format("{}.{}{}", stem, n, suffix);
    std::string path = sys::JoinPath({dirPath, name});
    auto fd = sys::CreateNewAt(dir, name, O_WRONLY, 0600, path);
    if (fd) {
      // The mode must not depend on the process's umask.
      if (::fchmod(fd->get(), 0600) != 0) return errs::FailErrno(errno, "chmod " + path);
      return NewFile{std::move(*fd), std::move(path)};
    }
    if (fd.error().Errno() != EEXIST) return errs::Fail(fd.error());
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (std::string why = sys::WhyRefused(st); !why.empty()) {
      return errs::Fail(errs::Error::WithCause("create " + path + ": refused: " + why, sys::ErrRefused()));
    }
  }
  return errs::Fail(fmt::format("create {}/{}{}: no free name after {} attempts", dirPath, stem, suffix,
                                kMaxNameAttempts));
}

errs::Status Finish(NewFile& f, const errs::Status& written) {
  if (!written) return errs::FailErrno(written.error().Errno(), "write " + f.path);
  if (auto c = f.fd.Close(); !c) return errs::FailErrno(c.error().Errno(), "close " + f.path);
  return {};
}

errs::Result<std::string> SaveBytes(int dir, const std::string& dirPath, const std::string& stem,
                                    std::string_view suffix, std::string_view data) {
  auto f = CreateNew(dir, dirPath, stem, suffix);
  if (!f) return errs::Fail(f.error());
  if (auto s = Finish(*f, sys::WriteAll(f->fd.get(), data)); !s) return errs::Fail(s.error());
  return f->path;
}

// Copies `from` from its start into `to`.
errs::Status CopyFile(int from, int to) {
  std::string buf(64 * 1024, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::FailErrno(errno, "read");
    if (n == 0) return {};
    if (auto w = sys::WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n))); !w) return w;
    at += n;
  }
}

// A spool file in `dir` that has no name any more.
errs::Result<sys::Fd> MakeSpool(int dir, const std::string& dirPath) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = fmt::format(".stderr-{:016x}.spool", rng());
    auto fd = sys::CreateNewAt(dir, name, O_RDWR, 0600, sys::JoinPath({dirPath, name}));
    if (!fd && fd.error().Errno() == EEXIST) continue;
    if (!fd) return errs::Fail(fd.error());
    // Whatever now holds the name is not ours to keep; our descriptor stays valid.
    (void)::unlinkat(dir, name.c_str(), 0);
    return fd;
  }
  return errs::Fail("create " + sys::JoinPath({dirPath, ".stderr-*.spool"}) + ": no free name");
}

}  // namespace

OutputSpool::OutputSpool(const std::string& dir, size_t excerptLimit) : dir_(dir), excerpt_(excerptLimit) {
  auto d = OpenDir(dir);
  if (!d) {
    err_ = d.error();
    return;
  }
  dirFd_ = std::move(*d);
  auto s = MakeSpool(dirFd_.get(), dir_);
  if (!s) {
    err_ = s.error();
    return;
  }
  spool_ = std::move(*s);
}

errs::Status OutputSpool::Write(std::string_view p) {
  (void)excerpt_.Write(p);
  if (spool_.valid()) {
    if (auto w = sys::WriteAll(spool_.get(), p); !w) {
      err_ = errs::Error::Wrap(w.error(), "spool of the error output");
      spool_.Reset();
    }
  }
  return {};
}

errs::Result<std::string> OutputSpool::Save(const std::string& name, std::chrono::system_clock::time_point now) {
  if (err_) return errs::Fail(err_);
  auto f = CreateNew(dirFd_.get(), dir_, fmt::format("{}-{}", sys::BaseName(name), Timestamp(now)), ".stderr");
  if (!f) return errs::Fail(f.error());
  if (auto s = Finish(*f, CopyFile(spool_.get(), f->fd.get())); !s) return errs::Fail(s.error());
  return f->path;
}

errs::Result<SavedOutput> saveProcessOutput(const std::string& dir, const std::string& name,
                                            const std::optional<std::string>& out,
                                            const std::optional<std::string>& err) {
  return saveProcessOutput(dir, name, out, err, std::chrono::system_clock::now());
}

errs::Result<SavedOutput> saveProcessOutput(const std::string& dir, const std::string& name,
                                            const std::optional<std::string>& out,
                                            const std::optional<std::string>& err,
                                            std::chrono::system_clock::time_point now) {
  auto d = OpenDir(dir);
  if (!d) return errs::Fail(d.error());
  // A program is usually named by its full path; its last element keeps the
  // file directly in the log directory, where nothing needs creating.
  const std::string stem = fmt::format("{}-{}", sys::BaseName(name), Timestamp(now));
  SavedOutput saved;
  if (out) {
    auto path = SaveBytes(d->get(), dir, stem, ".stdout", *out);
    if (!path) return errs::Fail(path.error());
    saved.stdoutPath = *path;
  }
  if (err) {
    auto path = SaveBytes(d->get(), dir, stem, ".stderr", *err);
    if (!path) return errs::Fail(path.error());
    saved.stderrPath = *path;
  }
  return saved;
}

}  // namespace orvane::commander
