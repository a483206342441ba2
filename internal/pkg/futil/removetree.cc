#include "internal/pkg/futil/removetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "internal/pkg/futil/futil.h"
#include "orvane-common/sys/sys.h"

namespace tarn::futil {

namespace errs = orvane::errs;
using orvane::errs::Error;
using orvane::sys::Fd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Directories of the walk held open at once: the deepest ones, where it works.
// A directory that dropped out is reached again through ".." of its child; its
// listing then starts over, so the window spares rescans of wide directories.
constexpr size_t kOpenLevels = 16;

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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// One directory on the way down from the top of the walk.
struct Level {
  std::string name;  // in the level above
  struct stat st {};
  Place place;
  DirStream stream;  // null while the level is out of the window
  // Names this walk failed to remove here; a listing that starts over skips them.
  std::set<std::string> kept;
  bool complete = true;  // nothing was kept, so the directory itself may go
  bool done = false;     // listed to its end, or stopped by a read failure
};

// Removes a tree depth first without recursion: memory grows by a name per level,
// descriptors stay within kOpenLevels however deep the tree is.
class Walk {
 public:
  explicit Walk(RemoveResult& out) : out_(out) {}

  // Removes the directory open at `dir` (`name` of `parentFd`) with all it holds.
  bool removeOpened(int parentFd, const std::string& name, const std::string& path, Fd dir,
                    const struct stat& st, const Place& parent) {
    top_ = path;
    if (!enter(name, std::move(dir), st, parent)) return false;
    while (!levels_.empty()) {
      if (!step()) return false;
    }
    if (!topRemovable_) return false;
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
  // The path of the level at `depth`, for messages only.
  std::string pathOf(size_t depth, std::string_view child = {}) const {
    std::string path = top_;
    for (size_t i = 1; i <= depth && i < levels_.size(); ++i) path += "/" + levels_[i].name;
    if (!child.empty()) path.append("/").append(child);
    return path;
  }
  // The path of `name` in the deepest level, or of the top before there is one.
  std::string childPath(std::string_view name) const {
    return levels_.empty() ? top_ : pathOf(levels_.size() - 1, name);
  }
  void failAt(int err, std::string_view op, size_t depth, std::string_view child = {}) {
    if (!out_.err) fail(Error::FromErrno(err, std::string(op) + " " + pathOf(depth, child)));
  }

  // Takes the opened directory `dir` as the deepest level, unless it lies on
  // another mount than its parent at `parent`.
  bool enter(const std::string& name, Fd dir, const struct stat& st, const Place& parent) {
    const Place place = placeOf(dir.get(), st);
    if (!place.sameAs(parent)) {
      if (!out_.err) fail(Error::New("remove " + childPath(name) + ": another file system is mounted there"));
      return false;
    }
    DIR* d = ::fdopendir(dir.get());
    if (d == nullptr) {
      if (!out_.err) fail(Error::FromErrno(errno, "open " + childPath(name)));
      return false;
    }
    dir.Release();
    levels_.push_back(Level{.name = name, .st = st, .place = place, .stream = DirStream(d)});
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].stream.reset();
    return true;
  }

  // Lists the deepest level on to its next subdirectory and goes down into it,
  // or, once it is listed, removes it and goes back up. False ends the walk.
  bool step() {
    Level& level = levels_.back();
    if (!level.done) {
      std::optional<std::string> sub = nextSubdirectory(levels_.size() - 1);
      if (sub) return descend(*sub);
    }
    return ascend();
  }

  // Removes what is not a directory on the way and gives the next directory to
  // enter, or nothing once the level is listed to its end.
  std::optional<std::string> nextSubdirectory(size_t depth) {
    Level& level = levels_[depth];
    DIR* d = level.stream.get();
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          failAt(errno, "read", depth);
          level.complete = false;
        }
        level.done = true;
        return std::nullopt;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == ".." || level.kept.contains(std::string(name))) continue;
      std::string entry(name);
      struct stat st{};
      if (::fstatat(::dirfd(d), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) keep(depth, entry, errno, "stat");
        continue;
      }
      if (S_ISDIR(st.st_mode)) return entry;
      if (::unlinkat(::dirfd(d), entry.c_str(), 0) != 0) {
        if (errno != ENOENT) keep(depth, entry, errno, "remove");
        continue;
      }
      if (st.st_nlink == 1) out_.bytes += allocated(st);
    }
  }

  // Records that `name` at `depth` stays, and why, unless a failure came first.
  void keep(size_t depth, const std::string& name, int err, std::string_view op) {
    if (err != 0) failAt(err, op, depth, name);
    levels_[depth].kept.insert(name);
    levels_[depth].complete = false;
  }

  bool descend(const std::string& name) {
    const size_t depth = levels_.size() - 1;
    const int at = ::dirfd(levels_[depth].stream.get());
    Fd dir(::openat(at, name.c_str(), kDirFlags));
    struct stat st{};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
      if (errno != ENOENT) keep(depth, name, errno, dir.valid() ? "stat" : "open");
      return true;
    }
    const Place parent = levels_[depth].place;
    if (!enter(name, std::move(dir), st, parent)) keep(depth, name, 0, {});
    return true;
  }

  // Leaves the deepest level, listed to its end, and removes it from the level
  // above when nothing stayed in it. The topmost level is removed by the caller.
  bool ascend() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      topRemovable_ = done.complete;
      return true;
    }
    const size_t depth = levels_.size() - 1;
    Level& parent = levels_.back();
    if (!parent.stream && !reopenParent(done)) return false;
    done.stream.reset();
    if (!done.complete) {
      keep(depth, done.name, 0, {});
      return true;
    }
    if (::unlinkat(::dirfd(parent.stream.get()), done.name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno != ENOENT) keep(depth, done.name, errno, "remove");
      return true;
    }
    out_.bytes += allocated(done.st);
    return true;
  }

  // Opens the level above `child` again through "..", which must still be the
  // directory that was there on the way down; a tree moved under the walk ends it.
  bool reopenParent(const Level& child) {
    const size_t depth = levels_.size() - 1;
    Level& parent = levels_.back();
    Fd dir(::openat(::dirfd(child.stream.get()), "..", kDirFlags));
    struct stat st{};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
      failAt(errno, "open", depth);
      return false;
    }
    if (st.st_dev != parent.st.st_dev || st.st_ino != parent.st.st_ino) {
      if (!out_.err) fail(Error::New("remove " + pathOf(depth) + ": moved while it was being removed"));
      return false;
    }
    DIR* d = ::fdopendir(dir.get());
    if (d == nullptr) {
      failAt(errno, "open", depth);
      return false;
    }
    dir.Release();
    parent.stream.reset(d);
    return true;
  }

  RemoveResult& out_;
  std::string top_;
  std::vector<Level> levels_;
  bool topRemovable_ = false;
};

}  // namespace

RemoveResult RemoveTreeAt(int parentFd, const std::string& name, const std::string& path,
                          const RemoveFilter& filter) {
  Fd dir(::openat(parentFd, name.c_str(), kDirFlags));
  if (!dir.valid()) return {.err = Error::FromErrno(errno, "open " + path)};
  if (filter) {
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return {.err = Error::FromErrno(errno, "stat " + path)};
    if (!filter(st)) return {};
  }
  return RemoveOpenedTree(parentFd, name, std::move(dir), path);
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
  out.removed = walk.removeOpened(parentFd, name, path, std::move(dir), st, placeOf(parentFd, parentStat));
  return out;
}

}  // namespace tarn::futil
