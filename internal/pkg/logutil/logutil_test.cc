/*
 * Tests for the logging set-up, driven through NewLoggerFrom and judged by three outputs: the log
 * file, captured standard error and the returned error text. The Logutil fixture gives each test a
 * fresh directory, so the log file names never collide between tests. File text is read only after
 * the test closes the writer through `closer`. Lines, and the local lambda in the journal test,
 * cut off the time field so that expected lines can be written out whole. The HTTP tests need no
 * files and capture the formatted text in memory instead.
 */
#include "internal/pkg/logutil/logutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/loggr/loggr.h"
#include "orvane-common/rotfile/small_disk_testing.h"
#include "orvane-common/sys/dirfile.h"

namespace tarn::logutil {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace slog = orvane::slog;
using orvane::errs::Error;

// Each test gets its own directory from mkdtemp, and TearDown removes it with everything the test
// planted in it.
class Logutil : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "logutil-XXXXXX";
    // mkdtemp overwrites the XXXXXX of tmpl's own buffer in place and returns null on failure,
    // which stops the test before dir_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Reads the whole file unchanged; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a log text with the time field cut off, which varies.
std::vector<std::string> Lines(const std::string& text) {
  // Also used on an error's text, where each joined problem is one line.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A record such as "time=T level=WARN msg=hello n=1" becomes "level=WARN msg=hello n=1"; a
    // line with no time field is kept as it is.
    size_t level = line.find(" level=");
    out.push_back(line.starts_with("time=") && level != std::string::npos ? line.substr(level + 1)
                                                                           : line);
  }
  return out;
}

// For each case the problems must match line by line, in order, and the one WARN record must
// appear in exactly one of the file and standard error, never in both.
TEST_F(Logutil, ProblemsAreReportedAndRecordsGoToExactlyOneOutput) {
  // A regular file used as a path component makes creating the directory below it fail.
  std::ofstream(dir_ + "/plainfile") << "not a directory";
  struct Case {
    std::string file, level;
    std::vector<std::string> problems;  // each line of the error text starts with one
    bool toFile;
  };
  // An unparsable level does not change where records go, so the 'verbose' case still writes to
  // the file. When both problems occur, the name's problem comes first, in the order NewLoggerFrom
  // checks them.
  std::vector<Case> cases = {
      {dir_ + "/ok/runtarn.log", "debug", {}, true},
      {"", "debug", {"log file name is empty or not absolute path"}, false},
      {"logs/runtarn.log", "debug", {"log file name is empty or not absolute path"}, false},
      {dir_ + "/v/runtarn.log", "verbose", {"couldn't parse log level 'verbose': "}, true},
      {"", "verbose",
       {"log file name is empty or not absolute path", "couldn't parse log level 'verbose': "},
       false},
      {dir_ + "/plainfile/sub/runtarn.log", "info",
       {"couldn't create directory '" + dir_ + "/plainfile/sub': "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.level);
    ::testing::internal::CaptureStderr();
    // stderrIsJournal keeps its default of false, so lines on standard error carry no priority
    // prefix.
    NewLoggerResult r = NewLoggerFrom(c.file, c.level);
    r.logger.Warn("hello", {{"n", 1}});
    std::string stderrText = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> errLines;
    // An empty error gives no lines at all, matching a case with no problems.
    if (r.err) errLines = Lines(r.err.Text());
    ASSERT_EQ(errLines.size(), c.problems.size()) << r.err.Text();
    // StartsWith, because a wrapped error continues after ": " with the cause's own text.
    for (size_t i = 0; i < errLines.size(); ++i) EXPECT_THAT(errLines[i], StartsWith(c.problems[i]));

    std::string fileText;
    if (c.toFile) {
      ASSERT_NE(r.closer, nullptr);
      // The file is read only after Close has returned successfully.
      ASSERT_TRUE(r.closer->Close());
      fileText = ReadFile(c.file);
      struct stat st{};
      ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
      // Only the permission bits are compared; they must be the 0600 given in the writer's
      // options.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(r.closer, nullptr);
    }
    // The output the record should reach, and the one that must stay empty.
    std::string& used = c.toFile ? fileText : stderrText;
    const std::string& unused = c.toFile ? stderrText : fileText;
    EXPECT_THAT(Lines(used), ElementsAre("level=WARN msg=hello n=1"));
    EXPECT_THAT(unused, IsEmpty());
  }
}

// 'verbose' fails to parse, so the minimum level stays at debug: an adapter Trace falls below it
// and is dropped, while Debug is written. The logger works even though r.err is set.
TEST_F(Logutil, AnUnparsableLevelFallsBackToDebug) {
  std::string file = dir_ + "/runtarn.log";
  NewLoggerResult r = NewLoggerFrom(file, "verbose");
  ASSERT_TRUE(r.err);
  auto adapter = orvane::loggr::NewStructuredAdapter(r.logger);
  adapter->Trace("hidden");
  adapter->Debug("shown");
  ASSERT_TRUE(r.closer->Close());
  EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=DEBUG msg=shown"));
}

// Level text is parsed without regard to case and may carry an offset: 'DEBUG-4' also lets Trace
// through, while 'Warn+1' is above WARN and leaves only ERROR.
TEST_F(Logutil, TheLevelDecidesWhichRecordsAreWritten) {
  struct Case { const char* level; std::vector<std::string> want; };
  for (const Case& c : {
           Case{"info", {"level=INFO msg=i", "level=WARN msg=w", "level=ERROR msg=e"}},
           Case{"DEBUG-4", {"level=DEBUG-4 msg=t", "level=DEBUG msg=d", "level=INFO msg=i",
                            "level=WARN msg=w", "level=ERROR msg=e"}},
           Case{"Warn+1", {"level=ERROR msg=e"}},
       }) {
    SCOPED_TRACE(c.level);
    // The level text doubles as the file name, so each case writes a file of its own.
    std::string file = dir_ + "/" + c.level + ".log";
    NewLoggerResult r = NewLoggerFrom(file, c.level);
    ASSERT_FALSE(r.err) << r.err.Text();
    auto a = orvane::loggr::NewStructuredAdapter(r.logger);
    a->Trace("t");
    a->Debug("d");
    r.logger.Debug("d2");
    a->Info("i");
    a->Warn("w");
    a->Error("e");
    ASSERT_TRUE(r.closer->Close());
    std::vector<std::string> want = c.want;
    // d2 is a plain Debug, so only the 'DEBUG-4' case shows it; it goes after t and d, the two
    // records logged before it.
    if (std::string(c.level) == "DEBUG-4") want.insert(want.begin() + 2, "level=DEBUG msg=d2");
    EXPECT_EQ(Lines(ReadFile(file)), want);
  }
}

// The file is made only when the first record arrives. After Close, the next record opens it again
// and appends, so both lines remain.
TEST_F(Logutil, TheLoggerReopensItsFileAfterTheCloser) {
  std::string file = dir_ + "/runtarn.log";
  NewLoggerResult r = NewLoggerFrom(file, "debug");
  ASSERT_FALSE(r.err);
  // The file appears with the first record, not before.
  EXPECT_FALSE(std::filesystem::exists(file));
  r.logger.Info("one");
  ASSERT_TRUE(r.closer->Close());
  r.logger.Info("two");
  ASSERT_TRUE(r.closer->Close());
  EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=INFO msg=one", "level=INFO msg=two"));
}

// --- A log disk that fills up ----------------------------------------------

// The raw lines of a text, line ends cut off; a text not ending in a line end
// gives its tail as a last line too.
std::vector<std::string> RawLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One whole record: a single time field, a level and a message, then attributes.
constexpr char kWholeRecord[] =
    R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) level=[A-Z]+ msg=.*)";

// SmallDisk gives a 64 KiB space, and the test is skipped where the host cannot provide one. Fill
// takes the space that is left and Free gives it back.
TEST_F(Logutil, AFullDiskLosesWholeRecordsAndTheLogSaysHowMany) {
  std::filesystem::create_directories(dir_ + "/disk");
  orvane::rotfile::testing::SmallDisk disk(dir_ + "/disk", 64 << 10);
  if (!disk.Ok()) GTEST_SKIP() << disk.Why();
  const std::string file = disk.Path() + "/runtarn.log";
  ::testing::internal::CaptureStderr();
  NewLoggerResult r = NewLoggerFrom(file, "debug");
  ASSERT_FALSE(r.err);
  r.logger.Info("before the outage");
  ASSERT_TRUE(disk.Fill());

  // The first of these fill what is left of the file's last block; one is
  // cut short there and the rest find no room at all.
  constexpr int kDuring = 30;
  // The padding makes each record over 300 bytes, so the 30 records together need far more room
  // than is left after Fill.
  const std::string pad(300, 'p');
  for (int i = 0; i < kDuring; ++i) r.logger.Info("during the outage", {{"i", i}, {"pad", pad}});
  ASSERT_TRUE(disk.Free());
  // After Free, this is the first record the file can take, so the count of lost records goes out
  // in the same write, just before it.
  r.logger.Error("child exited with non-zero status", {{"exitStatus", 3}});
  ASSERT_TRUE(r.closer->Close());
  // Lost records never switch output to standard error; only a file that cannot be opened does
  // that.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the file works: nothing on standard error";

  const std::vector<std::string> lines = RawLines(ReadFile(file));
  // Each line must be one whole record with a single time field; a partial record, or two records
  // joined on one line, fails here.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex(kWholeRecord));
    EXPECT_EQ(line.find("time=", 1), std::string::npos) << "two records on one line: " << line;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines.front(), HasSubstr(" msg=\"before the outage\""));
  // The records that fit come in order, then the count of the ones lost.
  size_t kept = lines.size() - 3;
  for (size_t i = 0; i < kept; ++i) {
    EXPECT_THAT(lines[1 + i], HasSubstr(" msg=\"during the outage\" i=" + std::to_string(i) + " "));
  }
  EXPECT_LT(kept, static_cast<size_t>(kDuring)) << "the disk never filled";
  // The error shown is the one that lost the first record, kept in lostErr_.
  EXPECT_THAT(lines[lines.size() - 2],
              ContainsRegex(" level=WARN msg=\"log records were lost\" count=" + std::to_string(kDuring - kept) +
                            " error=\"write .*runtarn.log: no space left on device\"$"));
  EXPECT_THAT(lines.back(), HasSubstr(" level=ERROR msg=\"child exited with non-zero status\" exitStatus=3"));
}

// A 1 MiB blob plus the other fields exceeds the 1048576-byte maxSize, so the record is counted as
// lost. The count then goes out together with 'next'.
TEST_F(Logutil, ARecordTooLongForTheFileIsCountedAsLost) {
  const std::string file = dir_ + "/runtarn.log";
  NewLoggerResult r = NewLoggerFrom(file, "debug");
  r.logger.Info("huge", {{"blob", std::string(1 << 20, 'b')}});
  r.logger.Info("next");
  ASSERT_TRUE(r.closer->Close());
  EXPECT_THAT(Lines(ReadFile(file)),
              ElementsAre(MatchesRegex("level=WARN msg=\"log records were lost\" count=1 "
                                       "error=\"write length [0-9]+ exceeds maximum file size 1048576\""),
                          "level=INFO msg=next"));
}

// --- A log file that cannot be opened ----------------------------------------

TEST_F(Logutil, RecordsGoToStandardErrorWhileTheLogFileCannotBeOpened) {
  // The directory keeps the default permissions here, so what is planted at the log's name is
  // refused rather than renamed aside as in the next test.
  const std::string file = dir_ + "/logs/runtarn.log";
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "outside\n";
  struct Case {
    std::string name;
    std::function<int()> plant;
    std::string why;
  };
  // Each case plants something other than a plain file of our own at the log's name. A hard link
  // is refused because of its second link.
  std::vector<Case> cases = {
      {"symlink", [&] { return ::symlink(outside.c_str(), file.c_str()); }, "symbolic link, not a regular file"},
      {"dangling symlink", [&] { return ::symlink((dir_ + "/missing").c_str(), file.c_str()); },
       "symbolic link, not a regular file"},
      {"FIFO", [&] { return ::mkfifo(file.c_str(), 0600); }, "FIFO, not a regular file"},
      {"directory", [&] { return ::mkdir(file.c_str(), 0700); }, "directory, not a regular file"},
      {"hard link", [&] { return ::link(outside.c_str(), file.c_str()); }, "regular file with 2 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is rebuilt for each case, so one plant never stays behind for the next.
    std::filesystem::remove_all(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/logs");
    ASSERT_EQ(c.plant(), 0);
    ::testing::internal::CaptureStderr();
    NewLoggerResult r = NewLoggerFrom(file, "debug");
    // No error: the directory resolves, and the refusal only shows at the first write.
    ASSERT_FALSE(r.err);
    r.logger.Info("one");
    r.logger.Info("two");
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    // The fallback notice comes once, before the first record; onFallback_ keeps it from coming
    // again for 'two'.
    EXPECT_THAT(Lines(stderrText),
                ElementsAre("level=WARN msg=\"couldn't open the log file; logging to standard error\" "
                            "error=\"open " + file + ": refused: " + c.why + "\"",
                            "level=INFO msg=one", "level=INFO msg=two"));
    // The link targets stay untouched: the outside file keeps its text and the missing name is
    // never created.
    EXPECT_EQ(ReadFile(outside), "outside\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));

    // Once the name is free, the records go to the file again, and only there.
    std::filesystem::remove(file);
    ::testing::internal::CaptureStderr();
    // This write succeeds on the file, which clears onFallback_, and nothing goes to standard
    // error.
    r.logger.Info("three");
    ASSERT_TRUE(r.closer->Close());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=INFO msg=three"));
  }
}

// Where another user can make names beside the log, what it leaves at the log's
// name is renamed aside, said once on standard error, and a file of our own
// takes its place.
TEST_F(Logutil, WhatOthersLeftAtTheLogsNameIsRenamedAsideAndSaidOnce) {
  // The shared directory is made writable by all before each case.
  const std::string logs = dir_ + "/shared";
  const std::string file = logs + "/runtarn.log";
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "outside\n";
  struct Case {
    std::string name;
    std::function<int()> plant;
    std::string why;
  };
  std::vector<Case> cases = {
      {"symlink", [&] { return ::symlink(outside.c_str(), file.c_str()); }, "symbolic link, not a regular file"},
      {"FIFO", [&] { return ::mkfifo(file.c_str(), 0600); }, "FIFO, not a regular file"},
      {"hard link", [&] { return ::link(outside.c_str(), file.c_str()); }, "regular file with 2 links"},
  };
  // Giving a file to user 65534 needs root, so this case runs only as root.
  if (::geteuid() == 0) {
    cases.push_back({"file of another user",
                     [&] {
                       std::ofstream(file) << "forged\n";
                       return ::chown(file.c_str(), 65534, 65534);
                     },
                     "regular file of user 65534, not of user 0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);
    ASSERT_EQ(c.plant(), 0);
    ::testing::internal::CaptureStderr();
    NewLoggerResult r = NewLoggerFrom(file, "debug");
    ASSERT_FALSE(r.err);
    r.logger.Info("one");
    r.logger.Info("two");
    ASSERT_TRUE(r.closer->Close());
    // One notice per set-aside, however many records follow. The onSetAside callback writes it
    // straight to standard error, not through the logger, and renamedTo adds a .foreign- time
    // suffix to the log's name.
    EXPECT_THAT(Lines(::testing::internal::GetCapturedStderr()),
                ElementsAre(MatchesRegex("level=WARN msg=\"renamed aside a file that was not ours\" file=" + file +
                                         " renamedTo=" + file +
                                         R"(\.foreign-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3})" +
                                         " reason=\"" + c.why + "\"")));
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // lstat looks at the name itself, not at what a link points to. The check must pass before
    // ReadFile, since reading a FIFO could block.
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "reading anything else could block";
    EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=INFO msg=one", "level=INFO msg=two"));
    // The new file belongs to the running user and carries exactly mode 0600, with no special
    // bits.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(outside), "outside\n");
  }
}

// The log directory is reached without following a link that another user
// could have put there; such a link is a directory that cannot be made.
TEST_F(Logutil, ALinkInPlaceOfTheLogDirectoryIsNeverFollowed) {
  // A link at the log's directory name, inside a directory writable by all, is refused when the
  // directory is resolved. The error then matches ErrRefused and no file writer is made.
  const std::string shared = dir_ + "/shared";
  const std::string target = dir_ + "/target";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(target);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(target.c_str(), (shared + "/logs").c_str()), 0);
  ::testing::internal::CaptureStderr();
  NewLoggerResult r = NewLoggerFrom(shared + "/logs/runtarn.log", "debug");
  r.logger.Info("one");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), StartsWith("couldn't create directory '" + shared + "/logs': "));
  EXPECT_TRUE(r.err.Is(orvane::sys::ErrRefused())) << r.err.Text();
  EXPECT_EQ(r.closer, nullptr);
  // With no file writer, records go straight to standard error, and no fallback notice is written.
  EXPECT_THAT(Lines(stderrText), ElementsAre("level=INFO msg=one"));
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

// An existing file named like a rotated log has its .gz name taken by a link, so compressing it
// fails. onTidyError reports this on standard error, and both the link's target and the old file
// stay unchanged.
TEST_F(Logutil, ARotatedLogThatCannotBeCompressedIsReportedOnStandardError) {
  const std::string file = dir_ + "/runtarn.log";
  const std::string old = dir_ + "/runtarn-2020-01-02T03-04-05.678.log";
  std::ofstream(old) << "old\n";
  std::ofstream(dir_ + "/outside") << "outside\n";
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (old + ".gz").c_str()), 0);
  ::testing::internal::CaptureStderr();
  NewLoggerResult r = NewLoggerFrom(file, "debug");
  r.logger.Info("one");
  // Waits for the writer's background work, so the compression report is written before standard
  // error is read.
  ASSERT_TRUE(r.closer->WaitIdle(std::chrono::seconds(30)));
  ASSERT_TRUE(r.closer->Close());
  EXPECT_THAT(Lines(::testing::internal::GetCapturedStderr()),
              ElementsAre(MatchesRegex("level=WARN msg=\"couldn't compress a rotated log file\" "
                                       "error=\"create " + old + ".gz: file exists\"")));
  EXPECT_EQ(ReadFile(dir_ + "/outside"), "outside\n");
  EXPECT_EQ(ReadFile(old), "old\n");
  EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=INFO msg=one"));
}

// --- Standard error read by the journal -------------------------------------

// Records on a standard error that the journal reads start with the priority of
// their level, whichever way they come there; records in the log file never do,
// and any other standard error is as before.
TEST_F(Logutil, OnlyRecordsOnAJournalStandardErrorCarryTheirPriority) {
  // The priorities are 7 for both debug levels, 6 for info, 4 for warn and 3 for error.
  const std::vector<std::string> plain = {"level=DEBUG-4 msg=t", "level=DEBUG msg=d", "level=INFO msg=i",
                                          "level=WARN msg=w", "level=ERROR msg=e"};
  const std::vector<std::string> prefixed = {"<7>level=DEBUG-4 msg=t", "<7>level=DEBUG msg=d",
                                             "<6>level=INFO msg=i", "<4>level=WARN msg=w",
                                             "<3>level=ERROR msg=e"};
  // A directory at the log's name cannot be opened. LogOutput falls back to standard error, and
  // its notice also carries <4>.
  const std::string unopenable = dir_ + "/taken/runtarn.log";
  std::filesystem::create_directories(unopenable);
  std::vector<std::string> fallback = {
      "<4>level=WARN msg=\"couldn't open the log file; logging to standard error\" error=\"open " +
      unopenable + ": refused: directory, not a regular file\""};
  fallback.insert(fallback.end(), prefixed.begin(), prefixed.end());
  struct Case {
    const char* name;
    std::string file;
    bool journal;
    std::vector<std::string> stderrLines, fileLines;
  };
  const Case cases[] = {
      {"journal, no log file", "", true, prefixed, {}},
      {"journal, a log file that cannot be opened", unopenable, true, fallback, {}},
      {"journal, log file", dir_ + "/j.log", true, {}, plain},
      {"no journal, no log file", "", false, plain, {}},
      {"no journal, log file", dir_ + "/p.log", false, {}, plain},
  };
  // The record lines without their time, which varies.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // The time field is removed wherever it stands, because a priority prefix puts it after
      // "<n>": "<6>time=T level=INFO msg=i" becomes "<6>level=INFO msg=i".
      if (auto at = line.find("time="); at != std::string::npos) {
        line.erase(at, line.find(' ', at) + 1 - at);
      }
      out.push_back(line);
    }
    return out;
  };
  // Cases without a log file, or with one that cannot be opened, expect no file lines and are not
  // closed or read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    NewLoggerResult r = NewLoggerFrom(c.file, "DEBUG-4", c.journal);
    auto a = orvane::loggr::NewStructuredAdapter(r.logger);
    a->Trace("t");
    a->Debug("d");
    a->Info("i");
    a->Warn("w");
    a->Error("e");
    EXPECT_EQ(lines(::testing::internal::GetCapturedStderr()), c.stderrLines);
    if (!c.fileLines.empty()) {
      ASSERT_TRUE(r.closer->Close());
      EXPECT_EQ(lines(ReadFile(c.file)), c.fileLines);
    }
  }
}

// contentLength is left out at 0 and at -1 and kept from 1 up; an empty contentType is always left
// out.
TEST(HTTPFields, OptionalFieldsAreLeftOutWhenEmpty) {
  auto keys = [](const slog::Attrs& attrs) {
    std::vector<std::string> out;
    // Each field as key=text, so both the order and the values are compared.
    for (const auto& a : attrs) out.push_back(a.key + "=" + a.value.Text());
    return out;
  };
  EXPECT_THAT(keys(HTTPRequestFields({"GET", "https://h/p?q=1", ""})),
              ElementsAre("method=GET", "url=https://h/p?q=1"));
  EXPECT_THAT(keys(HTTPRequestFields({"POST", "https://h/", "application/json"})),
              ElementsAre("method=POST", "url=https://h/", "contentType=application/json"));

  struct Case { HTTPResponseSummary resp; std::vector<std::string> want; };
  for (const Case& c : {
           Case{{200, -1, ""}, {"statusCode=200"}},
           Case{{204, 0, ""}, {"statusCode=204"}},
           Case{{200, 5120, "application/json"},
                {"statusCode=200", "contentLength=5120", "contentType=application/json"}},
           Case{{404, 0, "text/plain"}, {"statusCode=404", "contentType=text/plain"}},
           Case{{200, 1, ""}, {"statusCode=200", "contentLength=1"}},
       }) {
    EXPECT_EQ(keys(HTTPResponseFields(c.resp)), c.want);
  }
}

// Keeps every write in memory and never fails, so the formatted lines can be checked without a
// file.
struct CaptureWriter : orvane::sys::Writer {
  std::string text;
  orvane::errs::Status Write(std::string_view d) override {
    text.append(d);
    return {};
  }
};

// Fields added with With come before the trace's own fields, as in job=fetch method=GET.
TEST(HTTPTrace, RecordsAtDebugWithTheFieldsOnly) {
  auto out = std::make_shared<CaptureWriter>();
  auto logger = slog::NewTextLogger(out, slog::kDebug).With({{"job", "fetch"}});
  TraceHTTPRequest(logger, {"GET", "https://h/tarn/current.json?ts=1", ""});
  TraceHTTPResponse(logger, {200, 5120, "application/json"});
  logger.Info("after");
  EXPECT_THAT(Lines(out->text),
              ElementsAre("level=DEBUG msg=\"going to send HTTP request\" job=fetch method=GET "
                          "url=\"https://h/tarn/current.json?ts=1\"",
                          "level=DEBUG msg=\"got HTTP response\" job=fetch statusCode=200 "
                          "contentLength=5120 contentType=application/json",
                          "level=INFO msg=after job=fetch"));

  // At info level, Enabled(kDebug) is false, so both trace functions return before building any
  // fields and nothing is written.
  auto quiet = std::make_shared<CaptureWriter>();
  auto infoLogger = slog::NewTextLogger(quiet, slog::kInfo);
  TraceHTTPRequest(infoLogger, {"GET", "https://h/", ""});
  TraceHTTPResponse(infoLogger, {200, -1, ""});
  EXPECT_THAT(quiet->text, IsEmpty());
}

}  // namespace
}  // namespace tarn::logutil
