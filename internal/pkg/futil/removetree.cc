#include "internal/pkg/futil/removetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "internal/pkg/futil/futil.h"
#include "orvane-common/sys/sys.h"

namespace tarn::futil {

namespace errs = orvane::errs;
using orvane::errs::Error;
using orvane::sys::Fd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each level holds one descriptor open; deeper trees are left with an error
// rather than running out of descriptors.
constexpr int kMaxDepth = 256;

// Where a directory lies: its file system and, where it can be told, its mount.
// A bind mount keeps the file system's device number, so only the mount tells it.
struct Place {
  dev_t dev = 0;
  std::optional<uint64_t> mount;

  bool sameAs(const Place& o) const { return dev == o.dev && (!mount || !o.mount || *mount == *o.mount); }
};

Place placeOf(int fd, const struct stat& st) {
  auto mount = MountId(fd);
  return {st.st_dev, mount ? std::optional<uint64_t>(*mount) : std::nullopt};
}

uint64_t allocated(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

class Walk {
 public:
  explicit Walk(RemoveResult& out) : out_(out) {}

  // Removes the directory open at `dir` (`name` of `parentFd`) with all it holds.
  bool removeOpened(int parentFd, const std::string& name, const std::string& path, Fd dir,
                    const struct stat& st, const Place& parent, int depth) {
    if (!placeOf(dir.get(), st).sameAs(parent)) {
      fail(Error::New("remove " + path + ": another file system is mounted there"));
      return false;
    }
    if (depth > kMaxDepth) {
      fail(Error::New("remove " + path + ": more than " + std::to_string(kMaxDepth) + " levels deep"));
      return false;
    }
    const bool emptied = removeContents(dir.get(), path, parent, depth);
    dir.Reset();
    // When something stayed inside, the first failure already says why.
    if (!emptied) return false;
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail(Error::FromErrno(errno, "remove " + path));
      return false;
    }
    out_.bytes += allocated(st);
    return true;
  }

  void fail(Error err) {
    if (!out_.err) out_.err = std::move(err);
  }

 private:
  bool removeContents(int dirFd, const std::string& path, const Place& place, int depth) {
    int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (d == nullptr) {
      fail(Error::FromErrno(errno, "open " + path));
      if (copy >= 0) ::close(copy);
      return false;
    }
    bool all = true;
    errno = 0;
    while (const dirent* ent = ::readdir(d)) {
      const std::string_view name = ent->d_name;
      if (name != "." && name != "..") all = removeEntry(dirFd, std::string(name), path, place, depth) && all;
      errno = 0;
    }
    if (errno != 0) {
      fail(Error::FromErrno(errno, "read " + path));
      all = false;
    }
    ::closedir(d);
    return all;
  }

  bool removeEntry(int dirFd, const std::string& name, const std::string& dirPath, const Place& place, int depth) {
    const std::string path = dirPath + "/" + name;
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      fail(Error::FromErrno(errno, "stat " + path));
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        fail(Error::FromErrno(errno, "remove " + path));
        return false;
      }
      if (st.st_nlink == 1) out_.bytes += allocated(st);
      return true;
    }
    int fd = ::openat(dirFd, name.c_str(), kDirFlags);
    if (fd < 0) {
      fail(Error::FromErrno(errno, "open " + path));
      return false;
    }
    Fd dir(fd);
    if (::fstat(dir.get(), &st) != 0) {
      fail(Error::FromErrno(errno, "stat " + path));
      return false;
    }
    return removeOpened(dirFd, name, path, std::move(dir), st, place, depth + 1);
  }

  RemoveResult& out_;
};

}  // namespace

RemoveResult RemoveTreeAt(int parentFd, const std::string& name, const std::string& path,
                          const RemoveFilter& filter) {
  RemoveResult out;
  Walk walk(out);
  struct stat parentStat{};
  if (::fstat(parentFd, &parentStat) != 0) {
    walk.fail(Error::FromErrno(errno, "stat " + orvane::sys::DirName(path)));
    return out;
  }
  const Place parent = placeOf(parentFd, parentStat);
  int fd = ::openat(parentFd, name.c_str(), kDirFlags);
  if (fd < 0) {
    walk.fail(Error::FromErrno(errno, "open " + path));
    return out;
  }
  Fd dir(fd);
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) {
    walk.fail(Error::FromErrno(errno, "stat " + path));
    return out;
  }
  if (filter && !filter(st)) return out;
  out.removed = walk.removeOpened(parentFd, name, path, std::move(dir), st, parent, 0);
  return out;
}

RemoveResult RemoveTree(const std::string& path) {
  const std::string parent = orvane::sys::DirName(path);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return {.err = Error::FromErrno(errno, "open " + parent)};
  return RemoveTreeAt(dir.get(), orvane::sys::BaseName(path), path);
}

errs::Result<uint64_t> MountId(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0) {
    return stx.stx_mnt_id;
  }
  return MountIdFromProc(fd);
}

errs::Result<uint64_t> MountIdFromProc(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  Fd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info.valid()) return errs::FailErrno(errno, "open " + path);
  char buf[4096];
  size_t have = 0;
  while (have < sizeof buf) {
    auto n = orvane::sys::ReadSome(info.get(), buf + have, sizeof buf - have);
    if (!n) return errs::FailErrno(n.error().Errno(), "read " + path);
    if (*n == 0) break;
    have += *n;
  }
  std::string_view text(buf, have);
  constexpr std::string_view kKey = "mnt_id:";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      IntResult id = ParseDecimal(line);
      if (id.err || id.value < 0) return errs::Fail("read " + path + ": bad mount identifier");
      return static_cast<uint64_t>(id.value);
    }
    at = end + 1;
  }
  return errs::Fail("read " + path + ": no mount identifier");
}

RemoveResult RemoveOpenedTree(int parentFd, const std::string& name, Fd dir, const std::string& path) {
  RemoveResult out;
  Walk walk(out);
  struct stat parentStat{}, st{};
  if (::fstat(parentFd, &parentStat) != 0) {
    walk.fail(Error::FromErrno(errno, "stat " + orvane::sys::DirName(path)));
    return out;
  }
  if (::fstat(dir.get(), &st) != 0) {
    walk.fail(Error::FromErrno(errno, "stat " + path));
    return out;
  }
  out.removed = walk.removeOpened(parentFd, name, path, std::move(dir), st, placeOf(parentFd, parentStat), 0);
  return out;
}

}  // namespace tarn::futil
