#include "internal/pkg/futil/removetree.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/futil/futil_testing.h"
#include "orvane-common/sys/sys.h"

namespace tarn::futil {
namespace {

namespace fs = std::filesystem;
using testing::InPrivateMounts;
using testing::ReadAll;
using testing::TempDir;

// A tree to remove ("doomed") beside an outside directory that links and mounts
// inside the tree lead to.
class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("outside/sub"));
    dir_.File("outside/keep", "keep me");
    dir_.File("outside/sub/keep", "keep me too");
    fs::create_directories(dir_.Join("doomed/a/b/c"));
    dir_.File("doomed/a/b/c/data", std::string(100000, 'd'));
    dir_.File("doomed/top", "t");
  }
  std::string Doomed() const { return dir_.Join("doomed"); }
  void ExpectOutsideWhole() const {
    EXPECT_EQ(ReadAll(dir_.Join("outside/keep")), "keep me");
    EXPECT_EQ(ReadAll(dir_.Join("outside/sub/keep")), "keep me too");
  }
  RemoveResult RemoveDoomed(const RemoveFilter& filter = {}) {
    orvane::sys::Fd parent(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return RemoveTreeAt(parent.get(), "doomed", Doomed(), filter);
  }

  TempDir dir_;
};

TEST_F(RemoveTreeTest, RemovesEverythingAndFollowsNoLink) {
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), dir_.Join("doomed/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside/keep").c_str(), dir_.Join("doomed/a/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", dir_.Join("doomed/a/relative").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("nowhere").c_str(), dir_.Join("doomed/dangling").c_str()), 0);
  ASSERT_EQ(::link(dir_.Join("outside/keep").c_str(), dir_.Join("doomed/hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Join("doomed/a/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.Join("doomed/locked").c_str(), 0), 0);  // root walks in anyway; others fail below

  RemoveResult r = RemoveTree(Doomed());
  if (::geteuid() != 0) {
    EXPECT_FALSE(r.removed);
    GTEST_SKIP() << "a directory of mode 0 is only removable by root";
  }
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Doomed())));
  EXPECT_GE(r.bytes, 100000u) << "the data file's blocks are counted";
  ExpectOutsideWhole();
  EXPECT_EQ(fs::hard_link_count(dir_.Join("outside/keep")), 1u);
  EXPECT_FALSE(fs::exists(dir_.Join("nowhere")));
}

TEST_F(RemoveTreeTest, LeavesWhatStandsAtTheNameUnlessItIsADirectory) {
  struct Case {
    const char* what;
    void (*make)(const TempDir&);
    int errnum;
  } cases[] = {
      {"symbolic link to a directory",
       [](const TempDir& d) { ASSERT_EQ(::symlink(d.Join("outside").c_str(), d.Join("named").c_str()), 0); },
       ELOOP},
      {"regular file", [](const TempDir& d) { d.File("named", "file"); }, ENOTDIR},
      {"nothing", [](const TempDir&) {}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir_.Join("named"), ec);
    c.make(dir_);
    RemoveResult r = RemoveTree(dir_.Join("named"));
    EXPECT_FALSE(r.removed);
    EXPECT_EQ(r.bytes, 0u);
    // O_NOFOLLOW with O_DIRECTORY may report a symbolic link either way.
    if (c.errnum == ELOOP) {
      EXPECT_TRUE(r.err.Errno() == ELOOP || r.err.Errno() == ENOTDIR) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Errno(), c.errnum) << r.err.Text();
    }
    ExpectOutsideWhole();
  }
}

TEST_F(RemoveTreeTest, AFilterSeesTheOpenedDirectoryAndMayKeepIt) {
  ASSERT_EQ(::chmod(Doomed().c_str(), 0750), 0);
  mode_t seen = 0;
  RemoveResult kept = RemoveDoomed([&](const struct stat& st) {
    seen = st.st_mode;
    return (st.st_mode & 07777) == 0700;
  });
  EXPECT_TRUE(S_ISDIR(seen));
  EXPECT_FALSE(kept.removed);
  EXPECT_FALSE(kept.err);
  EXPECT_EQ(ReadAll(dir_.Join("doomed/top")), "t");

  ASSERT_EQ(::chmod(Doomed().c_str(), 0700), 0);
  RemoveResult gone = RemoveDoomed([](const struct stat& st) { return (st.st_mode & 07777) == 0700; });
  EXPECT_TRUE(gone.removed);
  EXPECT_FALSE(fs::exists(Doomed()));
}

// Makes `levels` directories "d", each in the one before, below the directory
// `top`, through descriptors: the path soon passes PATH_MAX. Calls `at` with
// each new directory and its level (1 for the first).
void MakeChain(const std::string& top, int levels, const std::function<void(int, int)>& at = {}) {
  orvane::sys::Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid()) << top;
  for (int level = 1; level <= levels; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0700), 0) << std::strerror(errno);
    dir = orvane::sys::Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << std::strerror(errno);
    if (at) at(dir.get(), level);
  }
}

void WriteAt(int dirFd, const char* name, const std::string& content) {
  orvane::sys::Fd fd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  ASSERT_TRUE(orvane::sys::WriteAll(fd.get(), content).has_value());
}

// The soft limit on descriptors, lowered to `spare` above those open now for
// as long as it lives.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    struct rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_{};
};

// Runs `fn` with the path of an empty directory on a tmpfs of its own, in a
// private mount namespace; false where none can be had (not root). A disk takes
// milliseconds per directory removed, which deep trees multiply into minutes.
bool OnTmpfs(const TempDir& dir, const std::function<void(const std::string&)>& fn) {
  const std::string fast = dir.Join("fast");
  fs::create_directories(fast);
  return InPrivateMounts([&] {
    ASSERT_EQ(::mount("tmpfs", fast.c_str(), "tmpfs", 0, "size=256m"), 0) << std::strerror(errno);
    fn(fast);
  });
}

TEST_F(RemoveTreeTest, RemovesAnyDepthWithAFewDescriptors) {
  auto check = [&](const std::string& base, int levels) {
    SCOPED_TRACE(std::to_string(levels) + " levels in " + base);
    const std::string doomed = base + "/deep";
    fs::create_directories(doomed);
    MakeChain(doomed, levels, [&](int fd, int level) {
      if (level == levels / 2) {
        ASSERT_EQ(::symlinkat(dir_.Join("outside").c_str(), fd, "to-dir"), 0);
      }
      if (level == levels) WriteAt(fd, "bottom", std::string(100000, 'b'));
    });
    if (HasFatalFailure()) return;
    RemoveResult r;
    {
      // One descriptor per level would run out within the first hundred.
      FewDescriptors limit(64);
      r = RemoveTree(doomed);
    }
    EXPECT_TRUE(r.removed);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(doomed)));
    EXPECT_GE(r.bytes, 100000u) << "the bottom file at least";
    ExpectOutsideWhole();
  };
  // Far past any depth that one descriptor or stack frame per level would reach.
  if (!OnTmpfs(dir_, [&](const std::string& base) { check(base, 10000); })) check(dir_.path(), 1000);
}

// A directory the walk leaves to go deeper than it holds open is listed again
// from its start when the walk comes back; nothing is missed or visited forever.
TEST_F(RemoveTreeTest, RemovesWideDirectoriesBetweenDeepOnes) {
  fs::create_directories(dir_.Join("doomed/wide"));
  for (int i = 0; i < 200; ++i) {
    const std::string sub = "doomed/wide/s" + std::to_string(i);
    fs::create_directories(dir_.Join(sub));
    dir_.File(sub + "/f", "f");
    if (i % 10 == 0) MakeChain(dir_.Join(sub), 40);
  }
  for (int i = 0; i < 1000; ++i) dir_.File("doomed/wide/f" + std::to_string(i), "f");
  ASSERT_FALSE(HasFatalFailure());

  RemoveResult r = RemoveTree(Doomed());
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(fs::exists(Doomed()));
}

// A mount far below a directory that dropped out of the walk's window stays, with
// its parents; the walk still ends and removes everything else.
TEST_F(RemoveTreeTest, LeavesADeepMountAndRemovesItsSiblings) {
  bool checked = false;
  const bool entered = OnTmpfs(dir_, [&](const std::string& base) {
    std::string deep = base + "/doomed/wide/s25";
    for (int i = 0; i < 40; ++i) deep += "/d";
    for (int i = 0; i < 50; ++i) {
      const std::string sub = base + "/doomed/wide/s" + std::to_string(i);
      fs::create_directories(sub);
      MakeChain(sub, 40);
    }
    fs::create_directories(deep + "/mnt");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::mount("tmpfs", (deep + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::ofstream(deep + "/mnt/inner") << "inner";

    RemoveResult r = RemoveTree(base + "/doomed");
    EXPECT_FALSE(r.removed);
    EXPECT_EQ(r.err.Text(), "remove " + deep + "/mnt: another file system is mounted there");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(base + "/doomed/wide")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"s25"}) << "only the mount's parents stay";
    EXPECT_EQ(ReadAll(deep + "/mnt/inner"), "inner");

    ASSERT_EQ(::umount((deep + "/mnt").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(RemoveTree(base + "/doomed").removed) << "gone once unmounted";
    checked = true;
  });
  if (!entered) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_TRUE(checked);
}

// Mount points inside the tree: a bind mount of the outside directory (same file
// system, same device number) and a file system of its own.
TEST_F(RemoveTreeTest, LeavesMountPointsAndEverythingInThem) {
  fs::create_directories(dir_.Join("doomed/a/bound"));
  fs::create_directories(dir_.Join("doomed/mounted"));
  bool checked = false;
  const bool entered = InPrivateMounts([&] {
    ASSERT_EQ(::mount(dir_.Join("outside").c_str(), dir_.Join("doomed/a/bound").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", dir_.Join("doomed/mounted").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    dir_.File("doomed/mounted/inner", "inner");

    RemoveResult r = RemoveTree(Doomed());
    EXPECT_FALSE(r.removed);
    EXPECT_NE(r.err.Text().find("another file system is mounted there"), std::string::npos) << r.err.Text();
    ExpectOutsideWhole();
    EXPECT_EQ(ReadAll(dir_.Join("doomed/a/bound/keep")), "keep me");
    EXPECT_EQ(ReadAll(dir_.Join("doomed/mounted/inner")), "inner");
    EXPECT_FALSE(fs::exists(dir_.Join("doomed/top"))) << "the rest is removed";
    EXPECT_FALSE(fs::exists(dir_.Join("doomed/a/b")));
    EXPECT_GE(r.bytes, 100000u);
    checked = true;
  });
  if (!entered) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_TRUE(checked);
  EXPECT_TRUE(RemoveTree(Doomed()).removed) << "gone once unmounted";
}

TEST(MountId, TellsABindMountFromItsSourceTheWayOlderKernelsDo) {
  TempDir dir;
  fs::create_directories(dir.Join("source"));
  fs::create_directories(dir.Join("target"));
  auto ids = [](const std::string& path) {
    orvane::sys::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto byStatx = MountId(fd.get());
    auto byProc = MountIdFromProc(fd.get());
    EXPECT_TRUE(byStatx.has_value());
    EXPECT_TRUE(byProc.has_value());
    if (byStatx && byProc) {
      EXPECT_EQ(*byStatx, *byProc) << path;
    }
    return byProc.value_or(0);
  };
  const uint64_t plain = ids(dir.path());
  EXPECT_EQ(ids(dir.Join("source")), plain);
  bool checked = false;
  const bool entered = InPrivateMounts([&] {
    ASSERT_EQ(::mount(dir.Join("source").c_str(), dir.Join("target").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_NE(ids(dir.Join("target")), plain);
    checked = true;
  });
  if (!entered) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tarn::futil
