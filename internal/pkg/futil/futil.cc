#include "internal/pkg/futil/futil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "orvane-common/sys/dirfile.h"
#include "orvane-common/text/text.h"

namespace tarn::futil {

namespace errs = orvane::errs;
using orvane::errs::Error;
using orvane::sys::Fd;

namespace {

// Bytes after this are never looked at: a state file holds one short number.
constexpr size_t kMaxBytes = 100;

Error numError(std::string_view text, const Error& reason) {
  return Error::WithCause(fmt::format("parsing {}: {}", orvane::text::Quote(text), reason.Text()), reason);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A file another name also points at may be anyone's file: only a file of one
// link is the state file itself.
bool isOwnRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// The directory holding the last element of `path`. Its failures read as the
// file's own ("open /var/lib/tarn/failures: no such file or directory"): to the
// caller it is the file that could not be reached.
errs::Result<orvane::sys::OpenedDir> resolveParent(const std::string& path) {
  auto dir = orvane::sys::ResolveDir(orvane::sys::DirName(path));
  if (dir) return dir;
  if (dir.error().Errno() != 0) return errs::FailErrno(dir.error().Errno(), "open " + path);
  return errs::Fail(dir.error());
}

std::string shownAt(const orvane::sys::OpenedDir& dir, const std::string& name) {
  return orvane::sys::JoinPath({dir.path, name});
}

struct TempFile {
  Fd fd;
  std::string name;
};

// A new file beside `name`, created exclusively so that nothing planted under a
// guessed temporary name is ever written through.
errs::Result<TempFile> createTemp(int dirFd, const std::string& name, mode_t mode) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = fmt::format(".{}.{:016x}", name, rng());
    int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{Fd(fd), std::move(tmp)};
    if (errno != EEXIST) return errs::FailErrno(errno);
  }
  return errs::FailErrno(EEXIST);
}

// Gives the new file the owner and permission bits of the regular file it replaces,
// as rewriting that file in place would have kept them. Only root may give a file
// away; anyone else keeps it.
errs::Status carryOver(int fd, const struct stat& old) {
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0 &&
      errno != EPERM) {
    return errs::FailErrno(errno, "chown");
  }
  if (::fchmod(fd, old.st_mode & 0777) != 0) return errs::FailErrno(errno, "chmod");
  return {};
}

// "write: no space left on device" of the temporary file becomes
// "write /var/lib/tarn/failures: no space left on device".
Error inPath(const Error& step, const std::string& path) {
  const std::string& text = step.Text();
  const size_t colon = text.find(':');
  return Error::FromErrno(step.Errno(), text.substr(0, colon) + " " + path);
}

errs::Status writeAndSync(int fd, std::string_view content) {
  if (auto w = orvane::sys::WriteAll(fd, content); !w) return w;
  if (::fsync(fd) != 0) return errs::FailErrno(errno, "sync");
  return {};
}

}  // namespace

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

IntResult ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, numError(text, ErrSyntax())};

  // Accumulate the magnitude as unsigned so that the minimum value, whose
  // magnitude exceeds the maximum, is still representable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, numError(text, ErrSyntax())};
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (limit - d) / 10) {
      overflow = true;
      continue;  // keep scanning: a later bad character is a syntax error, not a range error
    }
    magnitude = magnitude * 10 + d;
  }
  if (overflow) {
    const int64_t nearest = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return {nearest, numError(text, ErrRange())};
  }
  if (negative) return {static_cast<int64_t>(~magnitude + 1), Error()};
  return {static_cast<int64_t>(magnitude), Error()};
}

const Error& ErrRefused() { return orvane::sys::ErrRefused(); }

errs::Result<Fd> OpenRegularAt(int dirFd, const std::string& name, const std::string& path) {
  auto f = orvane::sys::OpenRegularAt(dirFd, name, O_RDONLY, path);
  if (!f) return errs::Fail(f.error());
  return std::move(f->fd);
}

errs::Status ReplaceFileAt(const orvane::sys::OpenedDir& dir, const std::string& name, std::string_view content,
                           mode_t mode) {
  const int dirFd = dir.fd.get();
  const std::string path = shownAt(dir, name);
  struct stat old{};
  const bool carry = ::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && isOwnRegular(old);

  auto tmp = createTemp(dirFd, name, mode);
  if (!tmp) return errs::FailErrno(tmp.error().Errno(), "open " + path);
  auto replaced = [&]() -> errs::Status {
    if (carry) {
      if (auto s = carryOver(tmp->fd.get(), old); !s) return s;
    }
    if (auto s = writeAndSync(tmp->fd.get(), content); !s) return s;
    if (auto s = tmp->fd.Close(); !s) return s;
    if (::renameat(dirFd, tmp->name.c_str(), dirFd, name.c_str()) != 0) return errs::FailErrno(errno, "rename");
    return {};
  }();
  if (!replaced) {
    ::unlinkat(dirFd, tmp->name.c_str(), 0);
    return errs::Fail(inPath(replaced.error(), path));
  }
  // Makes the rename itself durable; the replacement has happened either way.
  (void)::fsync(dirFd);
  return {};
}

errs::Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  auto dir = resolveParent(path);
  if (!dir) return errs::Fail(dir.error());
  return ReplaceFileAt(*dir, orvane::sys::BaseName(path), content, mode);
}

errs::Status WriteIntAt(const orvane::sys::OpenedDir& dir, const std::string& name, int64_t value) {
  return ReplaceFileAt(dir, name, std::to_string(value), 0644);
}

errs::Status WriteInt(const std::string& path, int64_t value) { return ReplaceFile(path, std::to_string(value), 0644); }

IntResult ParseIntAt(const orvane::sys::OpenedDir& dir, const std::string& name) {
  const std::string path = shownAt(dir, name);
  auto fd = OpenRegularAt(dir.fd.get(), name, path);
  if (!fd) return {0, fd.error()};

  char buf[kMaxBytes];
  size_t have = 0;
  while (have < kMaxBytes) {
    auto n = orvane::sys::ReadSome(fd->get(), buf + have, kMaxBytes - have);
    if (!n) return {0, Error::FromErrno(n.error().Errno(), "read " + path)};
    if (*n == 0) break;
    have += *n;
  }
  if (have == 0) return {0, Error::New("empty file")};
  return ParseDecimal(trimSpace(std::string_view(buf, have)));
}

IntResult ParseInt(const std::string& path) {
  auto dir = resolveParent(path);
  if (!dir) return {0, dir.error()};
  return ParseIntAt(*dir, orvane::sys::BaseName(path));
}

}  // namespace tarn::futil
