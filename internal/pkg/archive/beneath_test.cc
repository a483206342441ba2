#include "internal/pkg/archive/beneath.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/pkg/archive/archive.h"
#include "internal/pkg/archive/child_test_util.h"
#include "internal/pkg/archive/testing/tarball.h"
#include "orvane-common/sys/streams_testing.h"

namespace tarn::archive {
namespace {

namespace fs = std::filesystem;
namespace t = tarn::archive::testing;
using orvane::sys::testing::StringReader;

// Installs a seccomp filter on this process that makes openat2 fail with `err`,
// as a container runtime or a service manager's system-call filter may.
std::string RefuseOpenat2(int err) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    return std::string("seccomp: ") + std::strerror(errno);
  }
  return "";
}

// Fails with a description unless `s` failed with the escape error.
std::string ExpectEscape(const errs::Status& s, const std::string& what) {
  if (s) return what + " was created through a symbolic link";
  if (!s.error().Is(EscapeError())) return what + ": " + s.error().Text();
  return "";
}

class BeneathFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("beneath_test." + std::to_string(::getpid()) + "." +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "pkg");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// When openat2 fails for a reason that says nothing about the path (a system-call
// filter answering EPERM or ENOSYS, or lookups disturbed without end), before the
// directory is opened or in the middle of the work, the descriptor walk takes over,
// and it is just as strict about symbolic links.
TEST_F(BeneathFallbackTest, ARefusedOpenat2FallsBackToTheWalk) {
  {
    orvane::sys::Fd pkg = testing::OpenDir(root_ / "pkg");
    auto plain = Beneath::Open(pkg.get(), root_ / "pkg", false);
    ASSERT_TRUE(plain) << plain.error().Text();
    if (plain->walking()) GTEST_SKIP() << "this kernel has no openat2";
  }
  struct Case {
    std::string label;
    int err;
    bool after_open;  // the filter arrives once the directory is open
  };
  const std::string dest = (root_ / "pkg").string();
  const std::string outside = (root_ / "outside").string();
  for (const Case& c : std::initializer_list<Case>{
           {"EPERM before open", EPERM, false},
           {"ENOSYS before open", ENOSYS, false},
           {"EACCES before open", EACCES, false},
           {"EPERM after open", EPERM, true},
           {"ENOSYS after open", ENOSYS, true},
           // A lookup disturbed again and again is retried a few times only.
           {"EAGAIN before open", EAGAIN, false},
           {"EAGAIN after open", EAGAIN, true},
       }) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::string result = testing::RunInChild([&]() -> std::string {
      if (!c.after_open) {
        if (auto e = RefuseOpenat2(c.err); !e.empty()) return e;
      }
      orvane::sys::Fd destFd = testing::OpenDir(dest);
      auto dir = Beneath::Open(destFd.get(), dest, false);
      if (!dir) return "open: " + dir.error().Text();
      if (c.after_open) {
        if (dir->walking()) return "walking before the filter";
        if (auto e = RefuseOpenat2(c.err); !e.empty()) return e;
      }
      if (auto s = dir->MakeDirAll("a/b"); !s) return "mkdir: " + s.error().Text();
      if (!dir->walking()) return "still using openat2";
      auto f = dir->CreateFile("a/b/f", 0644);
      if (!f) return "create: " + f.error().Text();
      if (auto s = dir->Symlink("l", outside); !s) return "symlink: " + s.error().Text();
      if (auto e = ExpectEscape(dir->MakeDirAll("l/x"), "a directory below l"); !e.empty()) return e;
      if (auto e = ExpectEscape(dir->Symlink("l/y", "z"), "a link below l"); !e.empty()) return e;
      for (const char* rel : {"l", "l/x"}) {
        auto g = dir->CreateFile(rel, 0644);
        if (auto e = ExpectEscape(g ? errs::Status() : errs::Fail(g.error()), rel); !e.empty()) return e;
      }
      // The whole unpacker, on a fresh directory opened under the filter.
      fs::create_directories(dest + "/x");
      StringReader src(t::MakeTarGz({t::Dir("d/"), t::File("d/f", "data"), t::Symlink("s", outside),
                                        t::File("s/escape", "x")}));
      orvane::sys::Fd x = testing::OpenDir(dest + "/x");
      auto s = TarGzExtract(src, x.get(), dest + "/x", UnpackLimits{1 << 20, 100});
      if (s || s.error().Text() != "unsafe file name: s/escape") {
        return "unpacking: " + (s ? std::string("succeeded") : s.error().Text());
      }
      return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_regular_file(dest + "/a/b/f"));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dest + "/l", ec), outside);
    EXPECT_TRUE(fs::is_regular_file(dest + "/x/d/f"));
  }
}

}  // namespace
}  // namespace tarn::archive
