/*
 * Tests the failure counter against real files under the fixture's var directory. They cover how
 * newCounter takes its starting count from a missing, malformed, negative, oversized or
 * symbolically linked file, what increment writes and with which modes, and that reset removes the
 * file. Every file failure must be logged and echoed to standard error while the count in memory
 * still moves. Counters are built through newCounter or the constructor, and each test then checks
 * the file, the log records and the captured standard error.
 */
#include "cmd/runtarn/counter.h"

#include <sys/stat.h>

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/runtarn/supervise_testing.h"
#include "internal/pkg/futil/futil.h"

namespace runtarn::supervisetest {
namespace {

using ::testing::HasSubstr;

class CounterTest : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    // A fixed umask makes the 0644 file and 0755 directory modes checked below independent of the
    // caller's umask; TearDown puts the old one back.
    oldMask_ = ::umask(022);
    file_ = varDir() + "/failures";
  }
  void TearDown() override {
    ::umask(oldMask_);
    SuperviseTest::TearDown();
  }
  // The var directory does not exist after SetUp, so put creates it before writing the file.
  void put(const std::string& text) {
    fs::create_directories(varDir());
    writeFile(file_, text);
  }

  std::string file_;
  mode_t oldMask_ = 0;
};

TEST_F(CounterTest, StartsFromWhatTheFileHolds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Negative text yields 0 with no report and no error. Text beyond the 64-bit range yields kMax
  // together with a report and an error, since newCounter keeps the limit it is handed.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    int64_t want;
    bool reported;                       // "could not read counter"
    bool err;
  } cases[] = {
      {"missing file", std::nullopt, 0, false, true},
      {"a count", "4", 4, false, false},
      {"white space around the count", " \t12\n", 12, false, false},
      {"negative", "-5", 0, false, false},
      {"not a number", "abc", 0, true, true},
      {"empty", "", 0, true, true},
      {"beyond the 64-bit range", "99999999999999999999", kMax, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restarting the fixture gives each case the fixture's starting state before its file is
    // planted.
    TearDown();
    SetUp();
    if (c.content) put(*c.content);
    ::testing::internal::CaptureStderr();
    NewCounterResult r = newCounter(logger(), file_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.c.get(), c.want);
    EXPECT_EQ(r.c.fileName(), file_);
    EXPECT_EQ(static_cast<bool>(r.err), c.err);
    EXPECT_EQ(log_->has("could not read counter"), c.reported) << log_->text();
    EXPECT_EQ(err.find("Error: could not read counter\n") != std::string::npos, c.reported);
    // A missing file returns a not-exist error but is never reported, as the first case's reported
    // flag shows.
    if (!c.content) {
      EXPECT_TRUE(orvane::errs::IsNotExist(r.err));
    }
  }
}

TEST_F(CounterTest, InMemoryCounterTouchesNoFile) {
  NewCounterResult r = newCounter(logger(), "");
  EXPECT_FALSE(r.err);
  counter& c = r.c;
  ASSERT_TRUE(c.increment());
  ASSERT_TRUE(c.increment());
  EXPECT_EQ(c.get(), 2);
  ASSERT_TRUE(c.reset());
  EXPECT_EQ(c.get(), 0);
  // An empty name must not even create the var directory on increment or reset.
  EXPECT_FALSE(fs::exists(varDir()));
  EXPECT_EQ(log_->text(), "");
}

TEST_F(CounterTest, IncrementWritesTheBareDecimalCount) {
  put("2");
  counter c = newCounter(logger(), file_).c;
  ASSERT_TRUE(c.increment());
  EXPECT_EQ(c.get(), 3);
  EXPECT_EQ(readFile(file_), "3");
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Checked under the umask of 022 set in SetUp.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(tarn::futil::ParseInt(file_).value, 3);
}

TEST_F(CounterTest, IncrementCreatesTheDirectory) {
  file_ = varDir() + "/deeper/failures";
  counter c = newCounter(logger(), file_).c;
  ASSERT_TRUE(c.increment());
  EXPECT_EQ(readFile(file_), "1");
  struct stat st{};
  ASSERT_EQ(::stat((varDir() + "/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(CounterTest, ResetRemovesTheFileAndAMissingFileIsFine) {
  put("6");
  counter c = newCounter(logger(), file_).c;
  ASSERT_TRUE(c.reset());
  EXPECT_EQ(c.get(), 0);
  EXPECT_FALSE(fs::exists(file_));
  // A second reset, with the file already gone, still succeeds and logs nothing, since ENOENT is
  // accepted.
  ASSERT_TRUE(c.reset());
  EXPECT_EQ(log_->text(), "");
}

TEST_F(CounterTest, ReportsFileFailuresAndKeepsCountingInMemory) {
  // A directory path that runs through a regular file cannot be created.
  writeFile(root_ + "/plain", "x");
  counter blocked(4, root_ + "/plain/sub/failures", logger());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(blocked.increment());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: could not create directory\n");
  // The write failed, yet the count still moved from 4 to 5.
  EXPECT_EQ(blocked.get(), 5);
  auto lines = log_->records("could not create directory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(attr(lines[0], "directory"), root_ + "/plain/sub");
  EXPECT_TRUE(attr(lines[0], "error"));

  // The counter's own name taken by a directory: it can be neither written nor removed.
  fs::create_directories(file_ + "/inside");
  // A directory at the counter's own name defeats both the write and the unlinkat, which is called
  // without AT_REMOVEDIR.
  counter taken(1, file_, logger());
  EXPECT_FALSE(taken.increment());
  EXPECT_EQ(taken.get(), 2);
  ASSERT_EQ(log_->records("could not write counter").size(), 1u);
  EXPECT_TRUE(attr(log_->records("could not write counter")[0], "error"));

  EXPECT_FALSE(taken.reset());
  // Even a failed reset zeroes the count in memory.
  EXPECT_EQ(taken.get(), 0);
  lines = log_->records("could not remove file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(attr(lines[0], "file"), file_);
  EXPECT_TRUE(attr(lines[0], "error"));
}

TEST_F(CounterTest, StaysAtTheLargestCount) {
  // This is the int64 maximum: increment holds it there and rewrites the same digits.
  put("9223372036854775807");
  counter c = newCounter(logger(), file_).c;
  ASSERT_TRUE(c.increment());
  EXPECT_EQ(c.get(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(readFile(file_), "9223372036854775807");
}


TEST_F(CounterTest, APlantedLinkIsReportedAndReplacedNotWrittenThrough) {
  const std::string outside = root_ + "/root-file";
  writeFile(outside, "5");
  fs::create_directories(varDir());
  fs::create_symlink(outside, file_);

  ::testing::internal::CaptureStderr();
  NewCounterResult r = newCounter(logger(), file_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: could not read counter\n");
  EXPECT_EQ(r.c.get(), 0) << "the linked file's number is not taken";
  auto lines = log_->records("could not read counter");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(attr(lines[0], "error"), "open " + file_ + ": refused: symbolic link, not a regular file");

  // Increment replaces the link itself with a regular file, and reset removes only the link's
  // path, so the file outside keeps its 5.
  ASSERT_TRUE(r.c.increment());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_EQ(readFile(file_), "1");
  EXPECT_EQ(readFile(outside), "5");
  ASSERT_TRUE(r.c.reset());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
  EXPECT_EQ(readFile(outside), "5");
}

}  // namespace
}  // namespace runtarn::supervisetest
