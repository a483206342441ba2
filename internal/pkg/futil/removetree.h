// Removing a directory tree in places where another user may have planted
// symbolic links, or root may have mounted something, inside it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::futil {

struct RemoveResult {
  // The directory itself is gone.
  bool removed = false;
  // Space given back: the allocated blocks of what was removed, in bytes.
  uint64_t bytes = 0;
  // The first failure; the walk goes on past it and removes what it can.
  orvane::errs::Error err;
};

// Decides, from the status of the opened directory, whether it may be removed.
using RemoveFilter = std::function<bool(const struct stat&)>;

// Removes the directory `name` of the directory open at `parentFd` with all it
// holds, however deep, with a few descriptors and no recursion. Every step is
// taken relative to a directory descriptor: a symbolic link is removed as a
// link, never followed, and a directory on another mount (a mount point, a bind
// mount of the same file system included) is left as it is with everything in
// it, which keeps its parents too. A directory moved while the walk is away from
// it ends the walk with an error. `path` names the directory in errors. A
// `filter` that declines the directory leaves it without an error.
[[nodiscard]] RemoveResult RemoveTreeAt(int parentFd, const std::string& name, const std::string& path,
                                        const RemoveFilter& filter = {});
// The same for a path; only its last element is taken for hostile.
[[nodiscard]] RemoveResult RemoveTree(const std::string& path);

// The identifier of the mount the open file lies on, from statx (kernels from
// 5.8 on) or else from /proc.
[[nodiscard]] orvane::errs::Result<uint64_t> MountId(int fd);
// The same as older kernels tell it, in /proc/self/fdinfo.
[[nodiscard]] orvane::errs::Result<uint64_t> MountIdFromProc(int fd);

// RemoveTreeAt for a directory already open at `dir` (opened without following
// links), which is `name` of `parentFd`: its contents go through `dir`, so a
// name swapped meanwhile cannot steer the walk; only the last step, removing
// the emptied directory, goes by `name`.
[[nodiscard]] RemoveResult RemoveOpenedTree(int parentFd, const std::string& name, orvane::sys::Fd dir,
                                            const std::string& path);

}  // namespace tarn::futil
