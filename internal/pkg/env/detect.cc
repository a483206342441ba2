/*
 * Answers marker questions with stat under a file-system root. It also reads the server-type
 * file's first line through one fixed 64 KiB buffer, so a line is returned only when it fits there
 * whole.
 */
#include "internal/pkg/env/detect.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/pkg/env/env.h"
#include "orvane-common/sys/sys.h"

namespace tarn::env {

namespace errs = orvane::errs;
namespace sys = orvane::sys;

namespace {

// The longest first line, line end included, that counts as a line.
constexpr size_t kMaxLine = 64 * 1024;

bool statUnder(std::string_view fsRoot, std::string_view path, struct stat* st) {
  std::string full = sys::JoinPath({fsRoot, path});
  // stat follows symbolic links, so a dangling link counts as absent and a link to a directory
  // counts as a directory.
  return ::stat(full.c_str(), st) == 0;
}

std::string dropCR(std::string line) {
  // Only one trailing carriage return is removed: "ombel\r\r" becomes "ombel\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A read error ends the search like the end of the file: there is then no line.
std::optional<std::string> readFirstLine(int fd) {
  std::string buf(kMaxLine, '\0');
  size_t used = 0;
  // The loop also ends when the buffer is full with no line end, so a line needing more than
  // kMaxLine bytes yields nothing.
  while (used < buf.size()) {
    auto n = sys::ReadSome(fd, buf.data() + used, buf.size() - used);
    if (!n) return std::nullopt;
    if (*n == 0) {
      // An empty file has no first line; a non-empty last line without a line end is returned as
      // it stands.
      if (used == 0) return std::nullopt;
      return dropCR(buf.substr(0, used));
    }
    // The search runs before used advances. Bytes past the new data are still zero, so any newline
    // it finds lies in this read. For example, 65535 'a' plus a newline fills the buffer exactly
    // and still returns the line.
    size_t nl = buf.find('\n', used);
    used += *n;
    if (nl < used) return dropCR(buf.substr(0, nl));
  }
  // Reached when the buffer fills without a newline, even if the file ends there, because the end
  // of file is never read: 65536 bytes without a line end give nothing, while 65535 give the line.
  return std::nullopt;
}

}  // namespace

bool Exists(std::string_view fsRoot, std::string_view path) {
  struct stat st;
  return statUnder(fsRoot, path, &st);
}

bool IsDirectory(std::string_view fsRoot, std::string_view path) {
  struct stat st;
  return statUnder(fsRoot, path, &st) && S_ISDIR(st.st_mode);
}

errs::Result<ServerType> ReadServerType(std::string_view fsRoot) {
  std::string path = sys::JoinPath({fsRoot, Env().Path(kRootDir), kServerTypeFile});
  // O_CLOEXEC keeps the descriptor from passing into child processes.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    errs::Error err = errs::Error::FromErrno(errno, "open " + path);
    // A missing file, including one reached through a dangling link, is a normal answer with
    // exists false rather than a failure.
    if (errs::IsNotExist(err)) return ServerType{};
    return errs::Fail(err);
  }
  // A directory opens read-only but fails when read, so it shows up as existing with no first
  // line.
  return ServerType{true, readFirstLine(fd.get())};
}

}  // namespace tarn::env
