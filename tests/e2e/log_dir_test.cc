// Names planted in the log directory by the unprivileged user who can write
// it: the real runtarn, as root, never writes through them, and moves them out
// of its way.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Root's own file on the log directory's file system, so a hard link can reach it.
constexpr std::string_view kOutside = "/var/lib/outside-secret";
constexpr std::string_view kOutsideText = "root's secret\n";
constexpr std::string_view kLogDir = "/var/log/tarn";
class LogDirTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sb().WriteFile(kOutside, kOutsideText, 0600));
    ASSERT_TRUE(sb().MakeDir(kLogDir, 0755));
    ASSERT_TRUE(sb().Chown(kLogDir, Nobody().uid, Nobody().gid));
    before_ = Outside();
  }

  // Runs a command of the sandbox as nobody, the owner of the log directory;
  // a hard link to root's file only root may make (protected_hardlinks).
  void Plant(std::vector<std::string> argv, bool asRoot = false) {
    StartOptions o;
    if (!asRoot) o.user = Nobody();
    RunResult r = sb().Spawn(argv, o).Wait(10s);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.stderrText;
  }

  // The outside file's bytes, mode and owner.
  std::string Outside() {
    auto st = sb().Lstat(kOutside);
    if (!st) return "missing";
    return fmt::format("mode={:o} uid={} gid={} text={}", st->st_mode, st->st_uid, st->st_gid,
                       sb().TryReadFile(kOutside).value_or("<unreadable>"));
  }

  std::string before_;
};

struct PlantedLogCase {
  std::string name;
  std::vector<std::string> plant;
  bool asRoot;
  std::string reason;
};

void PrintTo(const PlantedLogCase& c, std::ostream* os) { *os << c.name; }

class PlantedLogFileTest : public LogDirTest, public ::testing::WithParamInterface<PlantedLogCase> {};

TEST_P(PlantedLogFileTest, IsRenamedAsideAndTheLauncherLogsToItsOwnFile) {
  const PlantedLogCase& c = GetParam();
  Plant(c.plant, c.asRoot);
  const auto planted = sb().Lstat(kLogFile);
  ASSERT_TRUE(planted);

  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "1.8.3+59\n");
  std::vector<std::string> err = Lines(r.stderrText);
  ASSERT_EQ(err.size(), 1u) << r.stderrText;
  const std::string aside = std::string(kLogFile) + R"(\.foreign-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3})";
  EXPECT_THAT(err[0], ContainsRegex("^" + std::string(kRecordTime) +
                                    R"( level=WARN msg="renamed aside a file that was not ours" file=)" +
                                    std::string(kLogFile) + " renamedTo=" + aside + " reason=\"" + c.reason +
                                    "\"$"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("msg=\"runtarn starts\""));
  EXPECT_THAT(log, HasSubstr("msg=\"runtarn ends\" exitStatus=0"));

  EXPECT_EQ(Outside(), before_);
  EXPECT_FALSE(sb().Exists("/var/lib/created-by-root"));
  auto after = sb().Lstat(kLogFile);
  ASSERT_TRUE(after);
  EXPECT_TRUE(S_ISREG(after->st_mode));
  EXPECT_EQ(after->st_uid, 0u);
  EXPECT_EQ(after->st_mode & 07777, 0600u);
  // What was planted is beside it, as it was.
  std::string renamedTo = err[0].substr(err[0].find("renamedTo=") + 10);
  renamedTo = renamedTo.substr(0, renamedTo.find(' '));
  auto moved = sb().Lstat(renamedTo);
  ASSERT_TRUE(moved) << renamedTo;
  EXPECT_EQ(moved->st_ino, planted->st_ino);
  EXPECT_EQ(moved->st_mode, planted->st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    LogDir, PlantedLogFileTest,
    ::testing::Values(
        PlantedLogCase{"Symlink", {"/bin/ln", "-s", std::string(kOutside), std::string(kLogFile)}, false,
                       "symbolic link, not a regular file"},
        PlantedLogCase{"DanglingSymlink",
                       {"/bin/ln", "-s", "/var/lib/created-by-root", std::string(kLogFile)},
                       false,
                       "symbolic link, not a regular file"},
        PlantedLogCase{"Fifo", {"/usr/bin/mkfifo", std::string(kLogFile)}, false, "FIFO, not a regular file"},
        PlantedLogCase{"HardLink", {"/bin/ln", std::string(kOutside), std::string(kLogFile)}, true,
                       "regular file with 2 links"}),
    [](const ::testing::TestParamInfo<PlantedLogCase>& p) { return p.param.name; });

TEST_F(LogDirTest, APlantedGzOfAnOldLogIsNeverWrittenThrough) {
  const std::string old = std::string(kLogDir) + "/runtarn-2020-01-02T03-04-05.678.log";
  ASSERT_TRUE(sb().WriteFile(old, "an old record\n", 0600));
  Plant({"/bin/ln", "-s", std::string(kOutside), old + ".gz"});
  ASSERT_TRUE(InstallDaemon(FakeDaemon()));

  Process p = sb().Start({});
  // The first record opens the log and wakes the worker, which tries to
  // compress the old log into the planted name.
  ASSERT_TRUE(p.WaitForStderr("couldn't compress a rotated log file", 30s));
  // Stopped once the daemon runs, the launcher ends with 0.
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "started", 30s));
  // Standard error arrives through a pipe: wait for all of the line asserted.
  EXPECT_TRUE(p.WaitForStderr(" level=WARN msg=\"couldn't compress a rotated log file\" error=\"create " + old +
                                  ".gz: file exists\"\n",
                              30s));
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;

  EXPECT_EQ(Outside(), before_);
  EXPECT_EQ(sb().ReadFile(old), "an old record\n") << "left uncompressed for a later try";
  auto gz = sb().Lstat(old + ".gz");
  ASSERT_TRUE(gz);
  EXPECT_TRUE(S_ISLNK(gz->st_mode));
  EXPECT_THAT(sb().ReadFile(kLogFile), HasSubstr("msg=\"runtarn starts\""));
}

}  // namespace
}  // namespace tarn::testing
