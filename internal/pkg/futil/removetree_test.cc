#include "internal/pkg/futil/removetree.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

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

TEST_F(RemoveTreeTest, StopsAtADepthItCannotHoldOpen) {
  std::string deep = Doomed();
  for (int i = 0; i < 300; ++i) deep += "/d";
  fs::create_directories(deep);
  dir_.File("doomed/keepsake", "x");
  RemoveResult r = RemoveTree(Doomed());
  EXPECT_FALSE(r.removed);
  EXPECT_NE(r.err.Text().find("levels deep"), std::string::npos) << r.err.Text();
  EXPECT_FALSE(fs::exists(dir_.Join("doomed/keepsake"))) << "what it could reach is gone";
  ExpectOutsideWhole();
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
