/*
 * Exercises the directory-relative file calls on real entries in a fresh temporary directory: live
 * and dangling links, a FIFO, a directory and a hard-linked file for opening, and taken and free
 * names for creating and renaming. Each check also confirms that link targets and taken files are
 * left untouched.
 */
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/dirfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::sys {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;
using ::testing::Not;

using ::testing::HasSubstr;

// Each test gets its own directory made by mkdtemp and a descriptor to it, passed as `dir`;
// TearDown removes everything.
class DirFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "dirfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fd_ = Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_.valid());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The full path, passed as `shown` so expected messages can name it.
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) { std::ofstream(P(name)) << text; }
  std::string Read(const std::string& name) const {
    std::ifstream in(P(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat, so a dangling link counts as existing and a link's target is checked under its own
  // name.
  bool Exists(const std::string& name) const {
    struct stat st{};
    return ::lstat(P(name).c_str(), &st) == 0;
  }

  std::string dir_;
  Fd fd_;
};

// After the link call both `other` and `linked` have two links, which is what the `linked` cases
// are refused for.
TEST_F(DirFile, OnlyARegularFileWithOneLinkIsOpened) {
  Write("target", "target text");
  Write("other", "x");
  ASSERT_EQ(::symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(::link(P("other").c_str(), P("linked").c_str()), 0);

  struct Case {
    std::string name;
    int flags;
    std::string refusal;  // empty: opened
  };
  for (const Case& c : {Case{"target", O_RDONLY, ""},
                        {"target", O_WRONLY | O_APPEND, ""},
                        {"link", O_RDONLY, "symbolic link, not a regular file"},
                        {"link", O_WRONLY | O_APPEND, "symbolic link, not a regular file"},
                        {"dangling", O_WRONLY | O_APPEND, "symbolic link, not a regular file"},
                        // Neither opens the FIFO, so neither waits for its other end.
                        {"fifo", O_RDONLY, "FIFO, not a regular file"},
                        {"fifo", O_WRONLY, "FIFO, not a regular file"},
                        {"dir", O_RDONLY, "directory, not a regular file"},
                        {"dir", O_WRONLY, "directory, not a regular file"},
                        {"linked", O_RDONLY, "regular file with 2 links"},
                        {"linked", O_WRONLY | O_APPEND, "regular file with 2 links"}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.flags));
    auto f = OpenRegularAt(fd_.get(), c.name, c.flags, P(c.name));
    if (c.refusal.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_TRUE(S_ISREG(f->st.st_mode));
      // An opened file comes back blocking again and close-on-exec.
      EXPECT_EQ(::fcntl(f->fd.get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(f->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_THAT(f, HasError(IsError(ErrRefused())));
    // The whole message: the shown path, "refused" and the reason.
    EXPECT_EQ(f.error().Text(), "open " + P(c.name) + ": refused: " + c.refusal);
  }
  EXPECT_FALSE(Exists("missing")) << "nothing is created through a dangling link";
  EXPECT_EQ(Read("target"), "target text");

  // A missing name fails at the status check with its own errno, not as a refusal.
  auto missing = OpenRegularAt(fd_.get(), "nothing", O_RDONLY, P("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, HasError(IsNotExistError()));
  EXPECT_THAT(missing, HasError(Not(IsError(ErrRefused()))));
}

// With a reader present a non-blocking write open of the FIFO would succeed, so this refusal does
// not rest on ENXIO.
TEST_F(DirFile, AFifoWithAReaderIsRefusedToo) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  Fd reader(::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto f = OpenRegularAt(fd_.get(), "fifo", O_WRONLY, P("fifo"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "open " + P("fifo") + ": refused: FIFO, not a regular file");
}

// CreateNewAt must fail with EEXIST on a live link, a dangling link and a plain file, leaving the
// link's target, the missing name and the file's text as they were.
TEST_F(DirFile, ANewFileIsNeverMadeOverATakenName) {
  Write("target", "target text");
  ASSERT_EQ(::symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);
  Write("plain", "plain text");
  for (const char* name : {"link", "dangling", "plain"}) {
    SCOPED_TRACE(name);
    auto fd = CreateNewAt(fd_.get(), name, O_WRONLY, 0600, P(name));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Errno(), EEXIST);
    EXPECT_THAT(fd.error().Text(), HasSubstr(P(name)));
  }
  EXPECT_FALSE(Exists("missing"));
  EXPECT_EQ(Read("target"), "target text");
  EXPECT_EQ(Read("plain"), "plain text");

  // A free name is created and written through the returned descriptor.
  auto fd = CreateNewAt(fd_.get(), "new", O_WRONLY, 0600, P("new"));
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_TRUE(WriteAll(fd->get(), "made"));
  EXPECT_EQ(Read("new"), "made");
}

// The kernel's rename without replacing, and the link-and-unlink way used
// where a file system lacks it, behave alike.
TEST_F(DirFile, RenamingNeverReplacesATakenName) {
  using Rename = std::function<errs::Status(int, const std::string&, const std::string&)>;
  // Pairs each rename function with a name for the trace.
  struct Way {
    const char* name;
    Rename rename;
  };
  for (const Way& way : {Way{"renameat2", RenameNoReplaceAt}, Way{"link and unlink", RenameByLinkAt}}) {
    SCOPED_TRACE(way.name);
    // Each way starts from an empty directory; fd_ is reopened because the old descriptor refers
    // to the directory just removed.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    fd_ = Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Write("from", "from text");
    Write("taken", "taken text");
    ASSERT_EQ(::symlink(P("missing").c_str(), P("dangling").c_str()), 0);

    // A dangling link is a taken name too: neither way writes through it, so `missing` never
    // appears.
    for (const char* to : {"taken", "dangling"}) {
      auto s = way.rename(fd_.get(), "from", to);
      ASSERT_FALSE(s) << to;
      EXPECT_EQ(s.error().Errno(), EEXIST) << to;
    }
    EXPECT_EQ(Read("from"), "from text");
    EXPECT_EQ(Read("taken"), "taken text");
    EXPECT_FALSE(Exists("missing"));

    // A free name succeeds and `from` is gone; one link on `free` shows the link-and-unlink way
    // left no second name.
    ASSERT_TRUE(way.rename(fd_.get(), "from", "free"));
    EXPECT_FALSE(Exists("from"));
    EXPECT_EQ(Read("free"), "from text");
    struct stat st{};
    ASSERT_EQ(::stat(P("free").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);

    // `from` no longer exists, so renaming it again fails as not found.
    auto gone = way.rename(fd_.get(), "from", "other");
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone, HasError(IsNotExistError()));
  }
}

}  // namespace
}  // namespace orvane::sys
