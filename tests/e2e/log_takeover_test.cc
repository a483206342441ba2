// The log directory and its files taken over by the unprivileged user, the way
// it would try: the real runtarn, as root, never writes where that user
// steers it, never keeps what it planted, and never reads a planted part whole.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

constexpr std::string_view kLogDir = "/var/log/tarn";
constexpr std::string_view kSuperStdout = "/var/log/tarn/tarnsuper.stdout";
// A directory of root's, and a file in it, that nobody must not get root to touch.
constexpr std::string_view kRootsDir = "/var/lib/roots-own";
constexpr std::string_view kRootsFile = "/var/lib/roots-own/secret";
// What follows a file's name when it was renamed aside.
constexpr std::string_view kForeignSuffix =
    R"(\.foreign-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3})";

class LogTakeoverTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sb().MakeDir(kRootsDir, 0700));
    ASSERT_TRUE(sb().WriteFile(kRootsFile, "root's secret\n", 0600));
    ASSERT_TRUE(sb().MakeDir(kLogDir, 0755));
  }

  // Runs a shell command in the sandbox as nobody (or as root).
  void Shell(const std::string& script, bool asRoot = false) {
    StartOptions o;
    if (!asRoot) o.user = Nobody();
    RunResult r = sb().Spawn({"/bin/sh", "-c", script}, o).Wait(10s);
    ASSERT_EQ(r.exitCode, 0) << script << ": " << r.stderrText;
  }

  void GiveLogDirToNobody() { ASSERT_TRUE(sb().Chown(kLogDir, Nobody().uid, Nobody().gid)); }

  // The names in the log directory that start with `prefix`.
  std::vector<std::string> NamesStartingWith(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sb().HostPath(kLogDir))) {
      std::string name = e.path().filename();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  bool RootsDirUntouched() {
    return sb().ReadFile(kRootsFile) == "root's secret\n" &&
           std::distance(std::filesystem::directory_iterator(sb().HostPath(kRootsDir)),
                         std::filesystem::directory_iterator()) == 1;
  }

  // Starts the launcher with a daemon that writes `out` on its standard output,
  // waits until the daemon runs and `ready` holds, then stops it.
  RunResult RunDaemon(std::string_view out, const std::function<bool(Process&)>& ready) {
    EXPECT_TRUE(InstallDaemon(FakeDaemon("echo " + std::string(out) + "\n" + std::string(kNoteStarted))));
    Process p = sb().Start({});
    if (!p.WaitForFileText(kDaemonStarted, "started", 30s) || !ready(p)) return p.Wait(10s);
    EXPECT_TRUE(p.Signal(SIGTERM));
    return p.Wait(30s);
  }
};

// The parent of the log directory is nobody's: nobody swaps the log directory
// for a link to a directory of root's. Neither the launcher's log nor the
// daemon's output goes there.
TEST_F(LogTakeoverTest, ALinkInPlaceOfTheLogDirectoryIsNeverFollowed) {
  ASSERT_TRUE(sb().Chown("/var/log", Nobody().uid, Nobody().gid));
  Shell("mv /var/log/tarn /var/log/tarn.old && ln -s " + std::string(kRootsDir) + " /var/log/tarn");

  RunResult r = RunDaemon("daemon-output", [](Process& p) {
    return p.WaitForStderr("msg=\"couldn't write child output\" stream=stdout", 30s);
  });
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::vector<std::string> err = Lines(r.stderrText);
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err[0], ContainsRegex("^" + std::string(kRecordTime) +
                                    R"( level=ERROR msg="there is a problem with the logger")"
                                    R"( error="couldn't create directory '/var/log/tarn': open /var/log/tarn: )"
                                    R"(refused: tarn: symbolic link owned by uid [0-9]+"$)"));
  EXPECT_THAT(r.stderrText, HasSubstr("msg=\"runtarn starts\""));
  EXPECT_TRUE(RootsDirUntouched());
}

// Nobody leaves a log file of its own, readable by all, for root to write in.
TEST_F(LogTakeoverTest, ALogFileOfNobodysIsRenamedAsideAndRootsKeepsItsModeAcrossARotation) {
  GiveLogDirToNobody();
  Shell("echo forged > /var/log/tarn/runtarn.log && chmod 0644 /var/log/tarn/runtarn.log");
  const auto planted = sb().Lstat(kLogFile);
  ASSERT_TRUE(planted);

  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> err = Lines(r.stderrText);
  ASSERT_THAT(err, SizeIs(1)) << r.stderrText;
  EXPECT_THAT(err[0], ContainsRegex(R"( level=WARN msg="renamed aside a file that was not ours" file=)" +
                                    std::string(kLogFile) + " renamedTo=" + std::string(kLogFile) +
                                    std::string(kForeignSuffix) +
                                    R"( reason="regular file of user [0-9]+, not of user 0"$)"));
  auto own = sb().Lstat(kLogFile);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->st_uid, 0u);
  EXPECT_EQ(own->st_mode & 07777, 0600u);
  EXPECT_THAT(Log(), HasSubstr("msg=\"runtarn starts\""));
  EXPECT_THAT(Log(), Not(HasSubstr("forged")));
  std::vector<std::string> aside = NamesStartingWith("runtarn.log.foreign-");
  ASSERT_THAT(aside, SizeIs(1));
  auto moved = sb().Lstat(std::string(kLogDir) + "/" + aside[0]);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->st_ino, planted->st_ino);
  EXPECT_EQ(sb().ReadFile(std::string(kLogDir) + "/" + aside[0]), "forged\n");

  // Root's log grows to its limit, and the next record rotates it.
  Shell("head -c 1048000 /dev/zero | tr '\\000' x >> /var/log/tarn/runtarn.log", true);
  r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, "") << "nothing more to rename aside";
  own = sb().Lstat(kLogFile);
  ASSERT_TRUE(own);
  EXPECT_LT(own->st_size, 100000);
  EXPECT_EQ(own->st_uid, 0u);
  EXPECT_EQ(own->st_mode & 07777, 0600u);
  std::vector<std::string> rotated = NamesStartingWith("runtarn-");
  ASSERT_THAT(rotated, SizeIs(1));
  auto old = sb().Lstat(std::string(kLogDir) + "/" + rotated[0]);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->st_uid, 0u);
  EXPECT_EQ(old->st_mode & 07777, 0600u);
}

struct PlantedOutputCase {
  std::string name;
  std::string plant;  // a shell command run as nobody
  std::string reason;
};

void PrintTo(const PlantedOutputCase& c, std::ostream* os) { *os << c.name; }

class PlantedOutputFileTest : public LogTakeoverTest, public ::testing::WithParamInterface<PlantedOutputCase> {};

// Nobody plants a name at the daemon's output file: it is renamed aside, and
// the output is captured all the same, in a file of root's.
TEST_P(PlantedOutputFileTest, IsRenamedAsideAndTheOutputCaptured) {
  const PlantedOutputCase& c = GetParam();
  GiveLogDirToNobody();
  Shell(c.plant);
  const auto planted = sb().Lstat(kSuperStdout);
  ASSERT_TRUE(planted);

  RunResult r = RunDaemon("daemon-output", [](Process& p) {
    // The record comes once the name holds a new regular file: only then is it
    // safe to read.
    return p.WaitForLog("msg=\"renamed aside a file that was not ours\" file=/var/log/tarn/tarnsuper.stdout", 30s) &&
           p.WaitForFileText(kSuperStdout, "daemon-output", 30s);
  });
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  auto own = sb().Lstat(kSuperStdout);
  ASSERT_TRUE(own);
  ASSERT_TRUE(S_ISREG(own->st_mode)) << "reading anything else could block";
  EXPECT_THAT(Log(), ContainsRegex(R"( level=WARN msg="renamed aside a file that was not ours" file=)" +
                                   std::string(kSuperStdout) + " renamedTo=" + std::string(kSuperStdout) +
                                   std::string(kForeignSuffix) + " reason=\"" + c.reason + "\"\n"));
  EXPECT_THAT(r.stderrText, HasSubstr("Warning: renamed aside a file that was not ours\n"));
  EXPECT_EQ(own->st_uid, 0u);
  EXPECT_EQ(own->st_mode & 07777, 0600u);
  EXPECT_EQ(sb().ReadFile(kSuperStdout), "daemon-output\n");
  std::vector<std::string> aside = NamesStartingWith("tarnsuper.stdout.foreign-");
  ASSERT_THAT(aside, SizeIs(1));
  auto moved = sb().Lstat(std::string(kLogDir) + "/" + aside[0]);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->st_ino, planted->st_ino);
  EXPECT_TRUE(RootsDirUntouched());
}

INSTANTIATE_TEST_SUITE_P(
    LogTakeover, PlantedOutputFileTest,
    ::testing::Values(PlantedOutputCase{"Symlink", "ln -s " + std::string(kRootsFile) + " " + std::string(kSuperStdout),
                                        "symbolic link, not a regular file"},
                      PlantedOutputCase{"Fifo", "mkfifo " + std::string(kSuperStdout), "FIFO, not a regular file"}),
    [](const ::testing::TestParamInfo<PlantedOutputCase>& p) { return p.param.name; });

// Nobody plants a sparse file under a rotated log's name, far larger than any
// rotated log: root neither reads nor compresses it, and says so once.
TEST_F(LogTakeoverTest, ASparsePartLargerThanTheLimitIsLeftAloneAndReportedOnce) {
  GiveLogDirToNobody();
  const std::string part = std::string(kLogDir) + "/runtarn-2099-01-01T00-00-00.000.log";
  Shell("truncate -s 4G " + part);
  const auto before = sb().Lstat(part);
  ASSERT_TRUE(before);

  RunResult r = RunDaemon("daemon-output", [](Process& p) {
    return p.WaitForStderr(" level=WARN msg=\"couldn't compress a rotated log file\"", 30s);
  });
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::vector<std::string> reports;
  for (const std::string& line : Lines(r.stderrText)) {
    if (line.find("couldn't compress") != std::string::npos) reports.push_back(line);
  }
  ASSERT_THAT(reports, SizeIs(1)) << r.stderrText;
  EXPECT_THAT(reports[0], HasSubstr(" error=\"compress " + part +
                                    ": refused: 4294967296 bytes, more than a rotated file holds (1048576)\""));
  const auto after = sb().Lstat(part);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->st_ino, before->st_ino);
  EXPECT_EQ(after->st_size, before->st_size);
  EXPECT_EQ(after->st_atim.tv_sec, before->st_atim.tv_sec) << "never read";
  EXPECT_FALSE(sb().Exists(part + ".gz"));
  EXPECT_THAT(Log(), HasSubstr("msg=\"runtarn starts\""));
}

}  // namespace
}  // namespace tarn::testing
