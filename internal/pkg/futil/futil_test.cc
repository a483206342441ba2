/*
 * Tests futil against real files: number parsing through ParseInt, refusal of whatever another
 * user may have planted at a state file's name, and whole-file replacement that keeps owner and
 * mode and survives a full disk. The planted-name tests keep a file outside the state directory
 * and check afterwards that it was never read, written or moved; tests needing root or a private
 * mount namespace skip themselves.
 */
#include "internal/pkg/futil/futil.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/futil/futil_testing.h"
#include "orvane-common/sys/dirfile.h"
#include "orvane-common/sys/sys.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::futil {
namespace {

using ::orvane::errs::testing::HasErrno;
using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;

// The limits a range error clamps the value to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

using testing::InPrivateMounts;
using testing::ReadAll;
using testing::TempDir;

// One file's content with the value ParseInt must return and, when set, the exact error text;
// nullopt means no error is expected.
struct FileCase {
  const char* name;
  std::string content;
  int64_t want;
  std::optional<std::string> wantErr;
};

class ParseIntFile : public ::testing::TestWithParam<FileCase> {};

// The value is checked even when an error is expected, since IntResult carries both, for example
// kMax with a range error.
TEST_P(ParseIntFile, ReadsTheNumberTheFileHolds) {
  TempDir dir;
  const FileCase& c = GetParam();
  IntResult r = ParseInt(dir.File("f", c.content));
  EXPECT_EQ(r.value, c.want);
  if (!c.wantErr) {
    EXPECT_FALSE(r.err) << r.err.Text();
  } else {
    EXPECT_EQ(r.err.Text(), *c.wantErr);
  }
}

// Longer than the 100 bytes ParseIntAt reads, so only a prefix of it is parsed.
const std::string k150Digits(150, '9');

// OnlySpaces is not "empty file": bytes were read, and trimming leaves an empty string for
// ParseDecimal. In OverMax the final 8 overflows because 922337203685477580 exceeds (2^63-1-8)/10
// = 922337203685477579, while in MinInt the limit is 2^63 and (2^63-8)/10 = 922337203685477580
// lets it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntFile,
    ::testing::Values(
        FileCase{"ZeroWithLineEnd", "0\n", 0, std::nullopt},
        FileCase{"SpacesAround", "  7  ", 7, std::nullopt},
        FileCase{"TabsAndCRLF", "\t42\r\n", 42, std::nullopt},
        FileCase{"PlusZero", "+0", 0, std::nullopt},
        FileCase{"MinusZero", "-0", 0, std::nullopt},
        FileCase{"Negative", "-5", -5, std::nullopt},
        FileCase{"MaxInt", "9223372036854775807", kMax, std::nullopt},
        FileCase{"MinInt", "-9223372036854775808", kMin, std::nullopt},
        FileCase{"Empty", "", 0, "empty file"},
        FileCase{"OnlySpaces", "   \n", 0, R"(parsing "": invalid syntax)"},
        FileCase{"Hex", "0x0", 0, R"(parsing "0x0": invalid syntax)"},
        FileCase{"Underscore", "1_0", 0, R"(parsing "1_0": invalid syntax)"},
        FileCase{"Letters", "abc", 0, R"(parsing "abc": invalid syntax)"},
        FileCase{"SignOnly", "-", 0, R"(parsing "-": invalid syntax)"},
        FileCase{"DoubleSign", "+-1", 0, R"(parsing "+-1": invalid syntax)"},
        FileCase{"InnerSpace", "1 2", 0, R"(parsing "1 2": invalid syntax)"},
        FileCase{"Unprintable", "1\a\u00a0\xff", 0, R"(parsing "1\a\u00a0\xff": invalid syntax)"},
        FileCase{"OverMax", "9223372036854775808", kMax,
                 R"(parsing "9223372036854775808": value out of range)"},
        FileCase{"UnderMin", "-9223372036854775809", kMin,
                 R"(parsing "-9223372036854775809": value out of range)"},
        FileCase{"BigThenBadIsSyntax", "99999999999999999999x", 0,
                 R"(parsing "99999999999999999999x": invalid syntax)"},
        // Only the first 100 bytes are looked at, so the number is cut there.
        FileCase{"Cut150Digits", k150Digits, kMax,
                 "parsing \"" + std::string(100, '9') + "\": value out of range"},
        // The cut falls before the junk, so it is never seen.
        FileCase{"JunkAfter100Bytes", std::string(99, ' ') + "5" + "junk", 5, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseInt, ReasonsAreTestableValues) {
  EXPECT_THAT(ParseDecimal("x").err, IsError(ErrSyntax()));
  EXPECT_THAT(ParseDecimal("99999999999999999999").err, IsError(ErrRange()));
  EXPECT_FALSE(ParseDecimal("x").err.Is(ErrRange()));
}

// Nothing to open gives value 0 and an error naming the full path.
TEST(ParseInt, MissingFileGivesTheOpenError) {
  TempDir dir;
  IntResult r = ParseInt(dir.path() + "/missing");
  EXPECT_EQ(r.value, 0);
  EXPECT_THAT(r.err, IsNotExistError());
  EXPECT_EQ(r.err.Text(), "open " + dir.path() + "/missing: no such file or directory");
}

// The parent directory is what is missing, yet the error reads as the file's own open error,
// because resolveParent rewrites it that way.
TEST(ParseInt, MissingDirectoryGivesTheOpenErrorOfTheFile) {
  TempDir dir;
  IntResult r = ParseInt(dir.Join("missing/failures"));
  EXPECT_THAT(r.err, IsNotExistError());
  EXPECT_EQ(r.err.Text(), "open " + dir.Join("missing/failures") + ": no such file or directory");
}

TEST(ParseInt, ClosesTheFileOnEveryPath) {
  TempDir dir;
  std::string good = dir.File("good", "1");
  std::string bad = dir.File("bad", "x");
  std::string empty = dir.File("empty", "");
  // open returns the lowest free descriptor, so one leaked by any of the thirty calls would make
  // the second number larger.
  int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(before);
  for (int i = 0; i < 10; ++i) {
    (void)ParseInt(good);
    (void)ParseInt(bad);
    (void)ParseInt(empty);
  }
  int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(after);
  EXPECT_EQ(before, after) << "a descriptor leaked";
}


// --- Names planted by another user ---------------------------------------------

// What another user may have left at a state file's name. The outside file
// stands for a file of root's that must never be read, written or quoted.
struct Plant {
  const char* what;
  // Creates the planted entry at `at`; an ASSERT inside only leaves this function, hence the
  // HasFatalFailure checks in the tests.
  std::function<void(const TempDir&, const std::string& at)> make;
  std::string refusal;  // the end of ParseInt's error
  bool replaceable;     // a whole-file write takes the name over
};

constexpr std::string_view kOutside = "s3cret\n";

std::vector<Plant> Plants() {
  // Builds a maker that plants a symbolic link to a path under the temporary directory; the target
  // is captured by value because the maker runs after Plants returns.
  auto link = [](const std::string& target) {
    return [target](const TempDir& d, const std::string& at) {
      ASSERT_EQ(::symlink(d.Join(target).c_str(), at.c_str()), 0);
    };
  };
  // The dangling link points at outside/created, which a write that followed links would create;
  // ExpectOutsideUntouched checks it is still absent.
  return {
      {"symbolic link to a file", link("outside/secret"), "refused: symbolic link, not a regular file", true},
      {"dangling symbolic link", link("outside/created"), "refused: symbolic link, not a regular file", true},
      {"symbolic link to a directory", link("outside"), "refused: symbolic link, not a regular file", true},
      {"hard link", [](const TempDir& d, const std::string& at) {
         // Gives the outside file a second name, so the refusal comes from its link count of 2,
         // not from its type.
         ASSERT_EQ(::link(d.Join("outside/secret").c_str(), at.c_str()), 0);
       }, "refused: regular file with 2 links", true},
      {"FIFO", [](const TempDir&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "refused: FIFO, not a regular file", true},
      {"socket", [](const TempDir&, const std::string& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFSOCK | 0644, 0), 0); },
       "refused: socket, not a regular file", true},
      {"directory", [](const TempDir&, const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
       "refused: directory, not a regular file", false},
  };
}

// A state directory with a file of root's outside it.
class PlantedState {
 public:
  // The outside directory and file are private to their owner, as a file of root's would be.
  PlantedState() {
    EXPECT_EQ(::mkdir(dir_.Join("outside").c_str(), 0700), 0);
    dir_.File("outside/secret", std::string(kOutside), 0600);
    EXPECT_EQ(::mkdir(dir_.Join("state").c_str(), 0755), 0);
  }
  const TempDir& dir() const { return dir_; }
  std::string At(const std::string& name) const { return dir_.Join("state/" + name); }

  // Checks the secret's content, mode and owner, that outside/created never appeared, and that
  // outside holds only the secret, so no temporary file landed there.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(ReadAll(dir_.Join("outside/secret")), kOutside);
    struct stat st{};
    ASSERT_EQ(::stat(dir_.Join("outside/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("outside/created")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Join("outside")), {}), 1);
  }
  std::vector<std::string> StateNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("state"))) {
      names.push_back(e.path().filename());
    }
    return names;
  }

 private:
  TempDir dir_;
};

TEST(PlantedName, IsNeitherFollowedNorWaitedOnNorQuoted) {
  for (const Plant& p : Plants()) {
    SCOPED_TRACE(p.what);
    PlantedState s;
    const std::string at = s.At("failures");
    p.make(s.dir(), at);
    // A fatal failure inside make only left the lambda, so the loop stops here instead of testing
    // a plant that is not there.
    if (::testing::Test::HasFatalFailure()) return;

    IntResult r = ParseInt(at);
    EXPECT_EQ(r.value, 0);
    EXPECT_THAT(r.err, IsError(ErrRefused()));
    // The refusal text ends the error, so the planted kind is named but the outside file's content
    // never is.
    EXPECT_EQ(r.err.Text(), "open " + at + ": " + p.refusal);
    s.ExpectOutsideUntouched();
  }
}

TEST(PlantedName, AFIFOWithAWriterIsRefusedWithoutReadingIt) {
  PlantedState s;
  const std::string at = s.At("exit-status");
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  // On Linux a read-write open of a FIFO does not wait for another end; the byte written stays
  // queued in the pipe.
  orvane::sys::Fd writer(::open(at.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_TRUE(orvane::sys::WriteAll(writer.get(), "0").has_value());
  IntResult r = ParseInt(at);
  EXPECT_EQ(r.err.Text(), "open " + at + ": refused: FIFO, not a regular file");
  char c = 0;
  // Getting the byte back shows ParseInt consumed nothing from the pipe.
  EXPECT_EQ(::read(writer.get(), &c, 1), 1) << "the byte is still in the pipe";
}

TEST(PlantedName, IsReplacedWholeAndNothingOutsideChanges) {
  for (const Plant& p : Plants()) {
    SCOPED_TRACE(p.what);
    PlantedState s;
    const std::string at = s.At("failures");
    p.make(s.dir(), at);
    if (::testing::Test::HasFatalFailure()) return;

    // The rename replaces the planted entry itself, so links are swapped out rather than written
    // through, and the secret merely loses its second name.
    auto w = WriteInt(at, 3);
    if (p.replaceable) {
      ASSERT_TRUE(w.has_value()) << w.error().Text();
      struct stat st{};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(ReadAll(at), "3");
      EXPECT_EQ(ParseInt(at).value, 3);
    } else {
      ASSERT_FALSE(w.has_value());
      // renameat cannot put a file over a directory; inPath turns the rename step's error into
      // this text with the path.
      EXPECT_EQ(w.error().Text(), "rename " + at + ": is a directory");
    }
    // Even after the failed rename the temporary file was unlinked, so only the planted name
    // remains.
    EXPECT_EQ(s.StateNames(), std::vector<std::string>{"failures"}) << "no temporary file is left";
    s.ExpectOutsideUntouched();
  }
}

// The state directory's name may itself have been swapped for a link by a user
// who can write its parent: reading and writing go through the directory
// resolved safely, so neither follows that link to root's files.
TEST(PlantedName, ADirectoryLinkOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  PlantedState s;
  ASSERT_EQ(::symlink(s.dir().Join("outside").c_str(), s.dir().Join("swapped").c_str()), 0);
  // The link belongs to another uid, which the directory resolution is expected to refuse rather
  // than follow.
  ASSERT_EQ(::lchown(s.dir().Join("swapped").c_str(), 65534, 65534), 0);
  const std::string at = s.dir().Join("swapped/secret");

  IntResult r = ParseInt(at);
  EXPECT_THAT(r.err, IsError(orvane::sys::ErrRefused()));
  auto w = WriteInt(at, 3);
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error(), IsError(orvane::sys::ErrRefused()));
  s.ExpectOutsideUntouched();
}

// --- Whole-file replacement -----------------------------------------------------

TEST(ReplaceFile, WritesTheBareNumberWithMode0644) {
  TempDir dir;
  const std::string at = dir.Join("failures");
  // A fixed umask of 022 leaves the requested 0644 unchanged, so the mode can be compared exactly.
  const mode_t old = ::umask(022);
  auto w = WriteInt(at, -12);
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(ReadAll(at), "-12");
  struct stat st{};
  ASSERT_EQ(::stat(at.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ReplaceFile, KeepsTheOwnerAndModeOfTheFileItReplaces) {
  TempDir dir;
  // A 0600 file, so keeping its mode is told apart from the 0644 passed in.
  const std::string at = dir.File("exit-status", "123456789\n", 0600);
  const bool root = ::geteuid() == 0;
  // Only root can hand the file to another owner beforehand; otherwise the owner is the test's own
  // and only the mode is checked.
  if (root) {
    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(ReplaceFile(at, "", 0644).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(at.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST(ReplaceFile, ReportsAMissingDirectoryWithThePath) {
  TempDir dir;
  auto w = WriteInt(dir.Join("missing/failures"), 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "open " + dir.Join("missing/failures") + ": no such file or directory");
}

// A file system that fills up in the middle of a write: the old value survives,
// where rewriting the file in place would have left it empty or cut short.
TEST(ReplaceFile, AFullDiskLeavesTheOldValue) {
  TempDir dir;
  const std::string small = dir.Join("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  bool checked = false;
  // InPrivateMounts gives the lambda its own mounts and reports whether it could; checked turns
  // true only if every step inside ran, since an ASSERT there leaves just the lambda.
  const bool entered = InPrivateMounts([&] {
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    const std::string at = small + "/failures";
    ASSERT_TRUE(WriteInt(at, 41).has_value());

    // Half way: the new content is larger than the space left.
    auto half = ReplaceFile(at, std::string(256 * 1024, '7'), 0644);
    ASSERT_FALSE(half.has_value());
    EXPECT_EQ(half.error().Text(), "write " + at + ": no space left on device");
    EXPECT_EQ(ReadAll(at), "41");

    // Nothing left at all: not even a number fits.
    {
      // Fills the rest of the file system, stopping at the first failed write; leaving the block
      // closes filler before the next write.
      orvane::sys::Fd filler(::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      std::string block(4096, 'x');
      while (orvane::sys::WriteAll(filler.get(), block).has_value()) {
      }
    }
    auto full = WriteInt(at, 42);
    ASSERT_FALSE(full.has_value());
    // The error keeps ENOSPC whichever step ran out of space.
    EXPECT_THAT(full, HasError(HasErrno(ENOSPC)));
    EXPECT_EQ(ParseInt(at).value, 41);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small), {}), 2) << "no temporary file is left";
    checked = true;
  });
  if (!entered) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tarn::futil
