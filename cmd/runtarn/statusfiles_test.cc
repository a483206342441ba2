/*
 * Tests reading the exit-status file and emptying files with touchFile, inside the fixture's state
 * directory. Each read case removes the old file, optionally writes new content, then compares the
 * returned status and error, the line on standard error, and only the log written since. Planted
 * links, FIFOs and hard links check that reading refuses them without leaking their content, and
 * that touchFile replaces them without writing through.
 */
#include "cmd/runtarn/statusfiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/runtarn/entry_testing.h"

namespace runtarn {
namespace {

namespace fs = std::filesystem;
using tarn::exitstatus::ExitStatus;

class StatusFiles : public testing::LauncherTest {
 protected:
  // The state directory is created first. Binary mode writes the content byte for byte, so ""
  // really gives an empty file.
  void writeExitStatus(const std::string& content) {
    fs::create_directories(varStateDir());
    std::ofstream(exitStatusFile(), std::ios::binary) << content;
  }
};

TEST_F(StatusFiles, ExitStatusFileLiesInTheStateDirectory) {
  EXPECT_EQ(exitStatusFile(), varStateDir() + "/exit-status");
}

TEST_F(StatusFiles, LastExitStatusReadsWhatTheDaemonLeft) {
  // The error rows expect 1, the value that GeneralFailure compares equal to here. The accepted
  // rows show that surrounding spaces and a leading plus sign parse.
  struct Case {
    std::optional<std::string> content;  // none: no file
    int64_t want;
    bool wantErr;
  } cases[] = {
      {"0\n", 0, false},
      {"  7  ", 7, false},
      {"+0", 0, false},
      {"", 1, true},     // the daemon died before writing
      {"abc", 1, true},
      {std::nullopt, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    std::error_code ec;
    // The error code swallows "no such file", so the missing-file case needs no special handling.
    fs::remove(exitStatusFile(), ec);
    if (c.content) writeExitStatus(*c.content);
    // Only log text written after this point belongs to the current case.
    const size_t logBefore = logText().size();

    ::testing::internal::CaptureStderr();
    LastExitStatus last = lastExitStatus(logger_);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(last.status, ExitStatus(c.want));
    EXPECT_EQ(static_cast<bool>(last.err), c.wantErr);
    const std::string logged = logText().substr(logBefore);
    if (c.wantErr) {
      EXPECT_EQ(err, "Error: couldn't read exit status\n");
      EXPECT_NE(logged.find("level=ERROR msg=\"couldn't read exit status\" error="), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(StatusFiles, EmptyExitStatusFileSaysSo) {
  writeExitStatus("");
  ::testing::internal::CaptureStderr();
  LastExitStatus last = lastExitStatus(logger_);
  ::testing::internal::GetCapturedStderr();
  // An empty file is reported as such, which keeps it apart from a file that is missing.
  EXPECT_EQ(last.err.Text(), "empty file");
}

TEST_F(StatusFiles, TouchFileCreatesDirectoriesAndEmptiesTheFile) {
  const std::string path = dir_.Join("a/b/exit-status");
  // The umask is pinned, so the 0755 and 0644 checks hold whatever umask the test runner has.
  const mode_t oldMask = ::umask(022);
  auto created = touchFile(logger_, path);
  ::umask(oldMask);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second call on a non-empty file must leave it empty again, with nothing logged.
  std::ofstream(path) << "3";
  ASSERT_TRUE(touchFile(logger_, path).has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(logText(), "");
}

TEST_F(StatusFiles, TouchFileReportsADirectoryItCannotCreate) {
  // A plain file named "blocker" makes "blocker/sub" impossible to create.
  std::ofstream(dir_.Join("blocker")) << "x";
  const std::string path = dir_.Join("blocker/sub/exit-status");
  ::testing::internal::CaptureStderr();
  auto r = touchFile(logger_, path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err, "Error: couldn't create directory\n");
  EXPECT_NE(logText().find("dir=" + dir_.Join("blocker/sub")), std::string::npos) << logText();
}

TEST_F(StatusFiles, TouchFileReportsAFileItCannotTruncate) {
  // A directory at the file's own name makes the replacement fail with EISDIR, reported with
  // fileName.
  const std::string path = dir_.Join("is-a-directory");
  fs::create_directories(path);
  ::testing::internal::CaptureStderr();
  auto r = touchFile(logger_, path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), EISDIR);
  EXPECT_EQ(err, "Error: couldn't truncate file\n");
  EXPECT_NE(logText().find("fileName=" + path), std::string::npos) << logText();
}


// The state directory is writable by the daemon's user: what that user plants
// at the exit-status name is neither read through, waited on nor written through.
TEST_F(StatusFiles, APlantedExitStatusIsRefusedAndReplacedNotWrittenThrough) {
  // This content must never reach the log, and it must be unchanged after touchFile.
  const std::string outside = dir_.Join("root-file");
  std::ofstream(outside) << "secret words";
  // Each case plants one kind of entry at the exit-status name, with the refusal text the read
  // must give. A hard link is refused because the file then has 2 links.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string refusal;
  } cases[] = {
      {"symbolic link", [&](const std::string& at) { fs::create_symlink(outside, at); },
       "refused: symbolic link, not a regular file"},
      {"dangling symbolic link", [&](const std::string& at) { fs::create_symlink(dir_.Join("created"), at); },
       "refused: symbolic link, not a regular file"},
      {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "refused: FIFO, not a regular file"},
      {"hard link", [&](const std::string& at) { fs::create_hard_link(outside, at); },
       "refused: regular file with 2 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(exitStatusFile(), ec);
    fs::create_directories(varStateDir());
    c.plant(exitStatusFile());
    const size_t logBefore = logText().size();

    ::testing::internal::CaptureStderr();
    LastExitStatus last = lastExitStatus(logger_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(last.status, tarn::exitstatus::GeneralFailure);
    EXPECT_EQ(last.err.Text(), "open " + exitStatusFile() + ": " + c.refusal);
    EXPECT_EQ(err, "Error: couldn't read exit status\n");
    const std::string logged = logText().substr(logBefore);
    EXPECT_NE(logged.find("msg=\"couldn't read exit status\" error=\"open " + exitStatusFile() + ": " + c.refusal),
              std::string::npos)
        << logged;
    // The refusal came before any read, so nothing of the planted target's content was logged.
    EXPECT_EQ(logged.find("secret"), std::string::npos);

    // touchFile must put a regular empty file at the name. The outside file keeps its words, and
    // the dangling link's target is never created.
    ASSERT_TRUE(touchFile(logger_, exitStatusFile()).has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(exitStatusFile())));
    EXPECT_EQ(fs::file_size(exitStatusFile()), 0u);
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret words");
    EXPECT_FALSE(fs::exists(dir_.Join("created")));
  }
}

}  // namespace
}  // namespace runtarn
