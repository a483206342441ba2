#include "internal/pkg/archive/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace tarn::archive {

namespace {

using orvane::sys::Fd;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kFileFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

// A lookup that a concurrent rename or mount disturbed is retried this often
// before the walk, which has no such retries, takes over.
constexpr int kOpenAt2Attempts = 8;

// Set once a kernel without openat2 was met, so later calls walk at once.
std::atomic<bool> openat2_missing{false};

int OpenAt2(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 1;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN) && attempt < kOpenAt2Attempts) continue;
    return static_cast<int>(fd);
  }
}

// Errors that say openat2 itself cannot be used here rather than anything about
// the path: no such system call, a system-call filter (seccomp, a service
// manager's SystemCallFilter=) refusing it, or lookups that keep being disturbed.
bool Openat2Unusable(int err) { return err == ENOSYS || err == EPERM || err == EAGAIN || err == EINTR; }

std::vector<std::string> Split(const std::string& rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

bool IsSymlinkAt(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

const errs::Error& EscapeError() {
  static const errs::Error e = errs::Error::New("path leaves the directory or passes through a symbolic link");
  return e;
}

errs::Result<Beneath> Beneath::Open(int dirFd, std::string dir, bool walk) {
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errs::FailErrno(errno, "open " + dir);
  Fd root(fd);
  struct stat st{};
  if (::fstat(root.get(), &st) != 0) return errs::FailErrno(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return errs::FailErrno(ENOTDIR, "open " + dir);
  if (!walk && openat2_missing.load(std::memory_order_relaxed)) walk = true;
  if (!walk) {
    // Opening the root itself cannot escape it: any failure means openat2 is of no use.
    int probe = OpenAt2(root.get(), ".", kDirFlags, 0);
    if (probe >= 0) {
      ::close(probe);
    } else {
      if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
      walk = true;
    }
  }
  return Beneath(std::move(root), std::move(dir), walk);
}

errs::Error Beneath::PathError(int err, std::string_view op, const std::string& rel) const {
  if (err == ELOOP || err == EXDEV) return EscapeError();
  return errs::Error::FromErrno(err, std::string(op) + " " + orvane::sys::JoinPath({dir_, rel}));
}

errs::Result<Fd> Beneath::WalkStep(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  // O_NOFOLLOW together with O_DIRECTORY reports a symbolic link as "not a directory".
  if (err == ENOTDIR && IsSymlinkAt(dirfd, name)) err = ELOOP;
  return errs::FailErrno(err);
}

errs::Result<Fd> Beneath::OpenBelow(int dirfd, const std::string& rel, int flags, mode_t mode) {
  if (!walk_) {
    int fd = OpenAt2(dirfd, rel.c_str(), flags, mode);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if (!Openat2Unusable(err)) return errs::FailErrno(err);
    // A filter installed after Open, for example: the walk is as strict.
    walk_ = true;
  }
  std::vector<std::string> parts = Split(rel);
  if (parts.empty()) parts.push_back(".");
  Fd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = WalkStep(at, parts[i], kDirFlags, 0);
    if (!next) return next;
    cur = std::move(*next);
    at = cur.get();
  }
  return WalkStep(at, parts.back(), flags, mode);
}

errs::Result<Fd> Beneath::OpenParent(const std::string& rel) {
  std::string parent = orvane::sys::DirName(rel);
  auto fd = OpenBelow(root_.get(), parent, kDirFlags, 0);
  if (!fd) return errs::Fail(PathError(fd.error().Errno(), "open", parent));
  return fd;
}

errs::Result<Fd> Beneath::CreateFile(const std::string& rel, mode_t mode) {
  auto fd = OpenBelow(root_.get(), rel, kFileFlags, mode);
  if (!fd) return errs::Fail(PathError(fd.error().Errno(), "open", rel));
  return fd;
}

errs::Status Beneath::MakeDirAll(const std::string& rel, const std::function<errs::Status()>& admitParent) {
  int fd = ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errs::FailErrno(errno, "dup");
  Fd cur(fd);
  const std::vector<std::string> parts = Split(rel);
  std::string done;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    done = done.empty() ? name : done + "/" + name;
    // A parent that is there already is only entered; a missing one is admitted first.
    if (i + 1 < parts.size()) {
      auto existing = OpenBelow(cur.get(), name, kDirFlags, 0);
      if (existing) {
        cur = std::move(*existing);
        continue;
      }
      if (existing.error().Errno() != ENOENT) return errs::Fail(PathError(existing.error().Errno(), "mkdir", done));
      if (admitParent) {
        if (auto s = admitParent(); !s) return s;
      }
    }
    if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return errs::Fail(PathError(errno, "mkdir", done));
    }
    auto next = OpenBelow(cur.get(), name, kDirFlags, 0);
    if (!next) return errs::Fail(PathError(next.error().Errno(), "mkdir", done));
    cur = std::move(*next);
  }
  return {};
}

errs::Status Beneath::Symlink(const std::string& rel, const std::string& target) {
  auto parent = OpenParent(rel);
  if (!parent) return errs::Fail(parent.error());
  if (::symlinkat(target.c_str(), parent->get(), orvane::sys::BaseName(rel).c_str()) != 0) {
    return errs::Fail(PathError(errno, "symlink", rel));
  }
  return {};
}

}  // namespace tarn::archive
