// Test support for the futil tests: a scratch directory and a private mount
// namespace for mounts that must not outlive a test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"

namespace tarn::futil::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "futil-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string p = Join(name);
    orvane::sys::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    EXPECT_TRUE(orvane::sys::WriteAll(fd.get(), content).has_value());
    return p;
  }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `fn` on a thread with a mount namespace of its own, so that whatever it
// mounts goes away with the thread. False (and `fn` not run) where that cannot be
// had, as for a user other than root.
inline bool InPrivateMounts(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

// The file's contents, or "<unreadable>".
inline std::string ReadAll(const std::string& path) {
  orvane::sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "<unreadable>";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = orvane::sys::ReadSome(fd.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tarn::futil::testing
