// For tests: a small tmpfs that fills up, mounted in a private mount namespace
// that the test process enters, so the machine keeps its own. The test process
// itself enters it, not a helper reached through /proc/<pid>/root: the code
// under test resolves directories one name at a time, and reads that link as
// the text of a path in its own namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "orvane-common/sys/sys.h"

namespace orvane::rotfile::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (whole pages) on the existing directory
  // `mountPoint`; Ok() says whether it worked, Why() why not. Entering a mount
  // namespace needs a process of one thread: make it before starting any.
  SmallDisk(const std::string& mountPoint, size_t bytes) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (!EnterPrivateMounts()) {
      why_ = std::string("enter a private mount namespace: ") + std::strerror(errno);
    } else if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("mount a tmpfs: ") + std::strerror(errno);
    } else {
      path_ = mountPoint;
    }
  }
  ~SmallDisk() {
    filler_.Reset();
    if (!path_.empty()) (void)::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Why() const { return why_; }
  // Where the test reaches the tmpfs.
  const std::string& Path() const { return path_; }

  // Takes every free block with a file of its own; false when that failed.
  bool Fill() {
    filler_ = sys::Fd(::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!filler_.valid()) return false;
    const std::string chunk(4096, 'f');
    for (;;) {
      ssize_t n = ::write(filler_.get(), chunk.data(), chunk.size());
      if (n > 0) continue;
      return n < 0 && errno == ENOSPC;
    }
  }
  // Gives the blocks back.
  bool Free() {
    filler_.Reset();
    return ::unlink((path_ + "/filler").c_str()) == 0;
  }

 private:
  // Once per process: later disks share the namespace of the first.
  static bool EnterPrivateMounts() {
    static const bool entered =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
  }

  sys::Fd filler_;
  std::string path_;
  std::string why_;
};

}  // namespace orvane::rotfile::testing
