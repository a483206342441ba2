/*
 * Tests the journal helpers table by table. Each slog level, and levels in between, is checked
 * against its prefix, and record lines are checked against the priority of their level field.
 * RecordWriter is checked against a capturing writer, and JOURNAL_STREAM values against a fixed
 * device and inode. The JournalStreamOfFd fixture then checks IsJournalStream on real descriptors
 * and this process's environment, saving the variable before each test and restoring it
 * afterwards.
 */
#include "orvane-common/journal/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"

namespace orvane::journal {
namespace {

TEST(Priority, EachLevelHasItsPrefix) {
  struct Case { slog::Level level; std::string_view prefix; };
  // Values between the named levels (-1, 3, 7, 10) check that each threshold covers every level up
  // to the next one.
  for (const Case& c : {Case{slog::kTrace, "<7>"}, {slog::kDebug, "<7>"}, {-1, "<7>"},
                        {slog::kInfo, "<6>"}, {3, "<6>"}, {slog::kWarn, "<4>"}, {7, "<4>"},
                        {slog::kError, "<3>"}, {10, "<3>"}}) {
    // Failures are labelled with the level's name.
    SCOPED_TRACE(slog::LevelString(c.level));
    EXPECT_EQ(Prefix(PriorityOf(c.level)), c.prefix);
  }
}

TEST(Priority, ARecordLineHasThePriorityOfItsLevelField) {
  struct Case { const char* name; std::string_view line; std::optional<Priority> want; };
  // The cases pin the rules: the level must be the second field, a message quoting level=ERROR
  // cannot change it, and lines of another form or with an unknown or empty level get none.
  const Case cases[] = {
      {"error", "time=2025-03-14T09:26:53.589+01:00 level=ERROR msg=x error=y\n", Priority::kError},
      {"error above", "time=T level=ERROR+2 msg=x", Priority::kError},
      {"warn", "time=T level=WARN msg=\"no privilege separation\"\n", Priority::kWarning},
      {"info", "time=T level=INFO msg=\"runtarn starts\" args=[runtarn]\n", Priority::kInfo},
      {"debug", "time=T level=DEBUG msg=\"child started\"\n", Priority::kDebug},
      {"trace", "time=T level=DEBUG-4 msg=t\n", Priority::kDebug},
      {"a message cannot forge it", "time=T level=DEBUG msg=\"level=ERROR\"\n", Priority::kDebug},
      {"not a record", "Error: couldn't parse command line\n", std::nullopt},
      {"level not second", "time=T msg=x level=ERROR\n", std::nullopt},
      {"unknown level", "time=T level=LOUD msg=x\n", std::nullopt},
      {"no level value", "time=T level=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordPriority(c.line), c.want);
  }
}

// Keeps each write separately, so a test can see how many writes one call made.
struct CaptureWriter : sys::Writer {
  std::vector<std::string> writes;
  errs::Status Write(std::string_view d) override {
    writes.emplace_back(d);
    return {};
  }
};

TEST(RecordWriter, EachLineGetsThePrefixOfItsOwnLevelInOneWrite) {
  auto out = std::make_shared<CaptureWriter>();
  RecordWriter w(out);
  ASSERT_TRUE(w.Write("time=T level=WARN msg=\"log records were lost\" count=2\n"
                      "time=T level=ERROR msg=e\n"));
  ASSERT_TRUE(w.Write("time=T level=INFO msg=i\n"));
  // A line not in record form passes without a prefix, and a last line with no newline still gets
  // its prefix.
  ASSERT_TRUE(w.Write("not a record\ntime=T level=DEBUG msg=\"no line end\""));
  EXPECT_THAT(out->writes, ::testing::ElementsAre("<4>time=T level=WARN msg=\"log records were lost\" count=2\n"
                                                  "<3>time=T level=ERROR msg=e\n",
                                                  "<6>time=T level=INFO msg=i\n",
                                                  "not a record\n<7>time=T level=DEBUG msg=\"no line end\""));
}

TEST(JournalStream, OnlyTheExactDeviceAndInodeOfTheStreamCount) {
  // An arbitrary device and inode that the cases compare against.
  const FileId stderrId{64769, 1234567};
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::optional<FileId> stream;
    bool journal;
  };
  // In the overflow case the stream has device 0, which is what 2^64 would wrap to, and it must
  // still not match.
  const Case cases[] = {
      {"names the stream", "64769:1234567", stderrId, true},
      {"leading zeros are still decimal", "064769:01234567", stderrId, true},
      {"the largest numbers", "18446744073709551615:18446744073709551615",
       FileId{UINT64_MAX, UINT64_MAX}, true},
      {"unset", std::nullopt, stderrId, false},
      {"stream not examinable", "64769:1234567", std::nullopt, false},
      {"same device, other inode", "64769:1234568", stderrId, false},
      {"other device, same inode", "64770:1234567", stderrId, false},
      {"swapped", "1234567:64769", stderrId, false},
      {"empty", "", stderrId, false},
      {"device only", "64769", stderrId, false},
      {"no inode", "64769:", stderrId, false},
      {"no device", ":1234567", stderrId, false},
      {"three fields", "64769:1234567:1", stderrId, false},
      {"leading space", " 64769:1234567", stderrId, false},
      {"trailing line end", "64769:1234567\n", stderrId, false},
      {"signed", "+64769:1234567", stderrId, false},
      {"negative", "-1:1234567", stderrId, false},
      {"hexadecimal", "0xfd01:1234567", stderrId, false},
      {"overflow", "18446744073709551616:1234567", FileId{0, 1234567}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsJournalStream(c.value, c.stream), c.journal);
  }
}

// A real descriptor and this process's environment, restored afterwards.
class JournalStreamOfFd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves any inherited value so TearDown can put it back.
    if (const char* v = std::getenv("JOURNAL_STREAM")) saved_ = v;
    std::string path = ::testing::TempDir() + "journal-XXXXXX";
    // mkstemp gives a file with an inode of its own; it is unlinked at once and stays usable
    // through the descriptor.
    file_ = sys::Fd(::mkstemp(path.data()));
    ASSERT_TRUE(file_.valid());
    ::unlink(path.c_str());
    // A second file with a different id, for a descriptor the variable does not name.
    other_ = sys::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(other_.valid());
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  // Formats a descriptor's id the way ParseStreamId reads it: device, a colon, then inode, both in
  // decimal.
  static std::string idOf(int fd) {
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  std::optional<std::string> saved_;
  sys::Fd file_, other_;
};

TEST_F(JournalStreamOfFd, ReadsTheVariableAndTheDescriptor) {
  ::setenv("JOURNAL_STREAM", idOf(file_.get()).c_str(), 1);
  EXPECT_TRUE(IsJournalStream(file_.get()));
  EXPECT_FALSE(IsJournalStream(other_.get())) << "another file, with the variable inherited";
  // -1 makes fstat fail, so no stream can match.
  EXPECT_FALSE(IsJournalStream(-1)) << "a closed descriptor";

  ::unsetenv("JOURNAL_STREAM");
  // Without the variable, even the descriptor it named is not the journal's.
  EXPECT_FALSE(IsJournalStream(file_.get()));
}

}  // namespace
}  // namespace orvane::journal
