/*
 * Implements the descriptor, pipe, directory and path helpers. System calls are retried on EINTR,
 * and failures become errno statuses. The path functions work on text only; DirName, JoinPath and
 * MkdirAll all rely on CleanPath's rules.
 */
#include "orvane-common/sys/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvane::sys {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

errs::Status Fd::Close() {
  // Emptying the object first means a failed close is never followed by a second close from the
  // destructor.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // An EINTR from close is neither reported nor retried.
  if (::close(fd) != 0 && errno != EINTR) return errs::FailErrno(errno, "close");
  return {};
}

errs::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::FailErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errs::Result<size_t> ReadSome(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errs::FailErrno(errno, "read");
  }
}

errs::Result<Pipe> MakePipe() {
  int p[2];
  // pipe2 sets O_CLOEXEC on both ends as it creates them; p[0] is the read end.
  if (::pipe2(p, O_CLOEXEC) != 0) return errs::FailErrno(errno, "pipe");
  return Pipe{Fd(p[0]), Fd(p[1])};
}

errs::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::FailErrno(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = DirName(dir);
  // Recursion stops at "." or "/", or where DirName returns its input. For example, "a/b" recurses
  // into "a", whose parent "." is left alone.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it in between.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errs::FailErrno(err, "mkdir " + dir);
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // Using <= also reads the element after the last slash; a trailing slash yields an empty
  // element, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // ".." removes the previous real element. With none to remove, it is kept in a relative path
      // ("a/../../x" gives "../x") and dropped at the root ("/../x" gives "/x").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" yield "/" rather than an empty string, which CleanPath would turn
  // into ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path.empty() ? "." : path);
  return std::string(path.substr(slash + 1));
}

}  // namespace orvane::sys
