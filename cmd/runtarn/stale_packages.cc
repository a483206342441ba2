#include "cmd/runtarn/stale_packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cmd/runtarn/report.h"
#include "internal/pkg/futil/removetree.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace sys = orvane::sys;

namespace {

// The names an installation gives its package directories: "tarn" and a decimal number.
bool isPackageDirName(std::string_view name) {
  constexpr std::string_view kPrefix = "tarn";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a launcher of this user made: anyone may create such a name in a shared
// temporary directory, but only we create it as ours with mode 0700.
bool madeByUs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

std::vector<std::string> packageDirNames(int dirFd) {
  std::vector<std::string> names;
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return names;
  }
  while (const dirent* ent = ::readdir(d)) {
    if (isPackageDirName(ent->d_name)) names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

void removeStalePackageDirs(const orvane::slog::Logger& logger, const std::string& tempDir) {
  // Resolved as every directory root writes in is, so that a link planted on the
  // way cannot point the sweep at another directory's "tarn" names.
  auto opened = sys::ResolveDir(tempDir);
  if (!opened) return;
  const sys::Fd& dir = opened->fd;
  int64_t removed = 0;
  uint64_t bytes = 0;
  for (const std::string& name : packageDirNames(dir.get())) {
    // A quiet first look; the walker checks again on the directory it opened.
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !madeByUs(st)) continue;
    const std::string path = sys::JoinPath({tempDir, name});
    tarn::futil::RemoveResult r = tarn::futil::RemoveTreeAt(dir.get(), name, path, madeByUs);
    bytes += r.bytes;
    if (r.removed) {
      ++removed;
      logger.Debug("removed stale package directory", {{"dir", path}, {"bytes", r.bytes}});
    } else if (r.err) {
      logPrintWarning(logger, "couldn't remove stale package directory", {{"error", r.err}, {"dir", path}});
    }
  }
  if (removed > 0 || bytes > 0) {
    logger.Info("removed stale package directories", {{"count", removed}, {"bytes", bytes}});
  }
}

}  // namespace runtarn
