/*
 * Tests ResolveDir on real directory trees in a fresh temporary directory: plain and oddly written
 * paths, missing components with and without creation, and which symbolic links are followed or
 * refused. The link cases need root to give entries to another user; the OthersCan checks run on
 * made-up status values.
 */
#include "orvane-common/sys/safedir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/dirfile.h"

namespace orvane::sys {
namespace {

using ::orvane::errs::testing::HasErrno;
using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;
using ::testing::HasSubstr;

// The uid of the nobody account, or a fixed fallback when the passwd database has no such entry.
uid_t NobodyUid() {
  const struct passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

class ResolveDirTest : public ::testing::Test {
 protected:
  // mkdtemp makes the directory 0700; 0755 keeps it owned by the test user and writable by no one
  // else.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "safedir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(top_); }

  std::string P(const std::string& rel) const { return top_ + "/" + rel; }
  // chmod after mkdir so the mode is exactly `mode`, not cut by the umask.
  void Dir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(P(rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0) << rel;
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }
  static ino_t Ino(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  std::string top_;
};

// a is 0755 of the test user, so othersCanCreate is false; a/b is 0777, so it is true. The path is
// kept as spelled.
TEST_F(ResolveDirTest, OpensTheDirectoryNamedAndTellsWhetherOthersCanWriteIt) {
  Dir("a");
  Dir("a/b", 0777);
  auto plain = ResolveDir(P("a"));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->st.st_ino, Ino(P("a")));
  EXPECT_FALSE(plain->othersCanCreate);
  EXPECT_EQ(plain->path, P("a"));

  auto open = ResolveDir(P("a//./b/"));
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  EXPECT_EQ(open->st.st_ino, Ino(P("a/b")));
  EXPECT_TRUE(open->othersCanCreate);

  // ".." is opened from b and leads back to a, from which b is opened again.
  auto up = ResolveDir(P("a/b/../b"));
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->st.st_ino, Ino(P("a/b")));

  // The descriptor is the directory's, usable for *at calls.
  EXPECT_EQ(::mkdirat(plain->fd.get(), "made", 0700), 0);
  EXPECT_TRUE(std::filesystem::is_directory(P("a/made")));
}

// Without createMode nothing is made; with 0750 under umask 022 each made component, y included,
// ends up 0750, as 022 clears no bit of 0750.
TEST_F(ResolveDirTest, AMissingDirectoryFailsUnlessItMayBeCreated) {
  EXPECT_THAT(ResolveDir(P("x/y")), HasError(IsNotExistError()));
  EXPECT_FALSE(std::filesystem::exists(P("x")));

  const mode_t old = ::umask(022);
  auto made = ResolveDir(P("x/y/z"), {.createMode = 0750});
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(made->st.st_ino, Ino(P("x/y/z")));
  struct stat st{};
  ASSERT_EQ(::stat(P("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Root owns the tree. safe is 0755, so root's links there are followed, absolute or relative,
// while nobody's link is refused. open is 0777 and theirs belongs to nobody, so links in them are
// refused; sticky is 01777, and its sticky bit keeps root's link from replacement, so it is
// followed.
TEST_F(ResolveDirTest, FollowsOnlyLinksNoOtherUserCouldHavePlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t nobody = NobodyUid();
  Dir("target");
  Dir("safe");
  Dir("open", 0777);
  Dir("sticky", 01777);
  Dir("theirs");
  ASSERT_EQ(::chown(P("theirs").c_str(), nobody, nobody), 0);
  Link(P("target"), "safe/abs");
  Link("../target", "safe/rel");
  Link(P("target"), "safe/foreign");
  ASSERT_EQ(::lchown(P("safe/foreign").c_str(), nobody, nobody), 0);
  Link(P("target"), "open/link");
  Link(P("target"), "sticky/link");
  Link(P("target"), "theirs/link");
  Link("loop2", "safe/loop1");
  Link("loop1", "safe/loop2");

  struct Case {
    std::string path;
    bool followed;
  } cases[] = {
      {"safe/abs", true},         {"safe/rel", true},     {"safe/foreign", false},
      {"open/link", false},       {"sticky/link", true},  {"theirs/link", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = ResolveDir(P(c.path));
    if (c.followed) {
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_EQ(d->st.st_ino, Ino(P("target")));
    } else {
      EXPECT_THAT(d, HasError(IsError(ErrRefused())));
      EXPECT_THAT(d, HasError(::orvane::errs::testing::ErrorText(HasSubstr(P(c.path)))));
    }
  }
  // loop1 and loop2 point at each other, so the link limit ends the walk with ELOOP.
  EXPECT_THAT(ResolveDir(P("safe/loop1")), HasError(HasErrno(ELOOP)));
  // A refused link is never followed for creation either.
  EXPECT_THAT(ResolveDir(P("theirs/link/new"), {.createMode = 0755}), HasError(IsError(ErrRefused())));
  // The refusal comes before any mkdirat under the target.
  EXPECT_FALSE(std::filesystem::exists(P("target/new")));
}

TEST(OthersCanWrite, StickyBitKeepsOthersFromReplacingButNotFromCreating) {
  const uid_t self = 0, other = 1000;
  struct Case {
    uid_t owner;
    mode_t mode;
    bool create, replace;
  } cases[] = {
      {self, 0755, false, false}, {self, 0775, true, true},   {self, 0757, true, true},
      {self, 01777, true, false}, {other, 0755, true, true},  {other, 01755, true, true},
  };
  // Owned by self, 0775 or 0757 lets group or others write; 01777 lets them create but not
  // replace. A directory of another owner counts as writable by others whatever its mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owner " << c.owner << " mode " << std::oct << c.mode);
    struct stat st{};
    st.st_uid = c.owner;
    st.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(OthersCanCreate(st, self), c.create);
    EXPECT_EQ(OthersCanReplace(st, self), c.replace);
  }
  // Root's own directories are trusted by a process of another user too.
  struct stat rootDir{};
  // With self set to uid 1000, root's 0755 directory is still not replaceable by others.
  rootDir.st_uid = 0;
  rootDir.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(OthersCanReplace(rootDir, other));
}

}  // namespace
}  // namespace orvane::sys
