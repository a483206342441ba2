// For tests: a small tmpfs that fills up, mounted in a private mount namespace
// held by a child process, so the test process and the machine keep theirs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "orvane-common/sys/sys.h"

namespace orvane::rotfile::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (whole pages) on the existing directory
  // `mountPoint`; Ok() says whether it worked, Why() why not.
  SmallDisk(const std::string& mountPoint, size_t bytes) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent may have other threads.
      ::close(ready[0]);
      ::close(hold[1]);
      int err = 0;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        err = errno;
      }
      (void)!::write(ready[1], &err, sizeof err);
      char c;
      while (::read(hold[0], &c, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = sys::Fd(hold[1]);
    int err = -1;
    if (pid_ < 0 || ::read(ready[0], &err, sizeof err) != sizeof err) {
      why_ = "could not start the namespace holder";
    } else if (err != 0) {
      why_ = std::string("mount a tmpfs: ") + std::strerror(err);
    } else {
      path_ = "/proc/" + std::to_string(pid_) + "/root" + mountPoint;
    }
    ::close(ready[0]);
  }
  ~SmallDisk() {
    hold_.Reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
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
  pid_t pid_ = -1;
  sys::Fd hold_;
  sys::Fd filler_;
  std::string path_;
  std::string why_;
};

}  // namespace orvane::rotfile::testing
