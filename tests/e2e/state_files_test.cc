// The state files in a state directory that the daemon's unprivileged user
// owns: whatever that user plants at "failures" or "exit-status" must not make
// root read, quote, wait on or write anything else. The real runtarn in a
// sandbox, with the planting done as that user where the kernel allows it.
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStateDir = "/var/lib/tarn";
constexpr std::string_view kExitStatusFile = "/var/lib/tarn/exit-status";
constexpr std::string_view kFailuresFile = "/var/lib/tarn/failures";
// A file of root's outside the state directory, and a name that must stay free.
constexpr std::string_view kRootFile = "/var/lib/root-secret";
constexpr std::string_view kRootContent = "s3cret 5\n";
constexpr std::string_view kNotCreated = "/var/lib/created-by-root";
// What a reader that keeps a planted FIFO open has received.
constexpr std::string_view kReaderGot = "/tmp/reader-got";

// What the daemon's user leaves at a state file's name, and how runtarn's
// refusal reads.
struct Plant {
  std::string name;
  std::string what;  // the reason of the refusal, or today's error for a plain bad file
  bool asRoot;       // a hard link to root's file needs root to plant
  bool reader;       // a process keeps the planted FIFO open for reading
  bool ownFile;      // a regular file of one link: replacing it keeps its owner, as rewriting did
  std::function<std::vector<std::string>(std::string_view at)> command;
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

std::vector<std::string> Shell(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

const std::vector<Plant>& Plants() {
  static const std::vector<Plant> plants = {
      {"SymlinkToRootsFile", "refused: symbolic link, not a regular file", false, false, false,
       [](std::string_view at) { return std::vector<std::string>{"/bin/ln", "-s", std::string(kRootFile), std::string(at)}; }},
      {"DanglingSymlink", "refused: symbolic link, not a regular file", false, false, false,
       [](std::string_view at) { return std::vector<std::string>{"/bin/ln", "-s", std::string(kNotCreated), std::string(at)}; }},
      {"FifoWithoutReader", "refused: FIFO, not a regular file", false, false, false,
       [](std::string_view at) { return std::vector<std::string>{"/usr/bin/mkfifo", "-m", "0644", std::string(at)}; }},
      {"FifoWithReader", "refused: FIFO, not a regular file", false, true, false,
       [](std::string_view at) { return std::vector<std::string>{"/usr/bin/mkfifo", "-m", "0644", std::string(at)}; }},
      {"HardLinkToRootsFile", "refused: regular file with 2 links", true, false, false,
       [](std::string_view at) { return std::vector<std::string>{"/bin/ln", std::string(kRootFile), std::string(at)}; }},
      // Today's unusable file, for comparison: the same course, another reason.
      {"UnparsableFile", "parsing \\\"abc\\\": invalid syntax", false, false, true,
       [](std::string_view at) { return Shell("printf abc > " + std::string(at)); }},
  };
  return plants;
}

class StateFilesTest : public E2ETest, public ::testing::WithParamInterface<Plant> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveTimeNamespaces()) GTEST_SKIP() << "the kernel has no time namespaces";
    ASSERT_TRUE(InstallDaemon(FakeDaemon(NoteHowStarted())));
    ASSERT_TRUE(sb().WriteFile(kRootFile, kRootContent, 0600));
    ASSERT_TRUE(sb().MakeDir(kStateDir, 0755));
    ASSERT_TRUE(sb().Chown(kStateDir, Nobody().uid, Nobody().gid));
  }

  void PlantAt(std::string_view at) {
    const Plant& p = GetParam();
    StartOptions o;
    if (!p.asRoot) o.user = Nobody();
    RunResult r = sb().Spawn(p.command(at), o).Wait(10s);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    if (!p.reader) return;
    // Opened read-write, so it is also a writer: a read of runtarn's would not
    // block on opening, it would wait for data forever.
    StartOptions asNobody;
    asNobody.user = Nobody();
    reader_ = sb().Spawn(Shell("exec 3<> " + std::string(at) + "; echo ready > /tmp/reader-ready; exec cat <&3 > " +
                               std::string(kReaderGot)),
                         asNobody);
    ASSERT_TRUE(reader_.WaitForFileText("/tmp/reader-ready", "ready", 10s));
  }

  // The name holds a file of its own now: root's, mode 0644, unless it replaced
  // a plain file, whose owner stays.
  void ExpectOwnFile(std::string_view at, std::string_view content) {
    auto st = sb().Lstat(at);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(S_ISREG(st->st_mode));
    EXPECT_EQ(st->st_nlink, 1u);
    EXPECT_EQ(st->st_uid, GetParam().ownFile ? Nobody().uid : 0u);
    EXPECT_EQ(st->st_mode & 07777, 0644u);
    EXPECT_EQ(sb().ReadFile(at), content);
  }

  // Root's file outside is as it was, and nothing was made in its place.
  void ExpectOutsideUntouched(const RunResult& r) {
    EXPECT_EQ(sb().ReadFile(kRootFile), kRootContent);
    auto st = sb().Lstat(kRootFile);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->st_mode & 07777, 0600u);
    EXPECT_EQ(st->st_uid, 0u);
    EXPECT_EQ(st->st_gid, 0u);
    EXPECT_EQ(st->st_nlink, 1u);
    EXPECT_FALSE(sb().Exists(kNotCreated));
    EXPECT_THAT(Log(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.stderrText, Not(HasSubstr("s3cret")));
    if (GetParam().reader) {
      EXPECT_EQ(sb().ReadFile(kReaderGot), "") << "nothing was written into the FIFO";
    }
  }

  // The error record's attribute, as the log quotes it.
  std::string ErrorFor(std::string_view at) {
    const std::string& what = GetParam().what;
    return what.starts_with("refused") ? "open " + std::string(at) + ": " + what : what;
  }

  Process reader_;
};

// Overlay mode reads the counter at start-up, and a bad end long after boot
// counts a failure, which writes it: the refusal is reported like an unusable
// counter file, counting starts at 0, and the name becomes runtarn's own file.
TEST_P(StateFilesTest, FailuresFile) {
  PlantAt(kFailuresFile);
  ASSERT_TRUE(sb().WriteFile(kExitStatusFile, "7"));

  Process p = sb().Start({"--overlay"}, Uptime(600s));
  ASSERT_TRUE(p.WaitForLog("taking a break", 30s));
  EXPECT_THAT(Log(), HasSubstr("level=ERROR msg=\"could not read counter\" error=\"" + ErrorFor(kFailuresFile) +
                               "\"\n"));
  EXPECT_THAT(Log(), HasSubstr("msg=\"taking a break\" duration="));
  EXPECT_THAT(Log(), HasSubstr(" failures=1\n")) << "counting started again at 0";
  ExpectOwnFile(kFailuresFile, "1");

  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.stderrText, HasSubstr("Error: could not read counter\n"));
  ExpectOutsideUntouched(r);
}

// Overlay mode reads the daemon's exit status at start-up; shortly after boot a
// bad one is forgiven and the daemon starts again, with the file emptied
// first: the refusal is reported like an unusable file and the name becomes
// runtarn's own empty file.
TEST_P(StateFilesTest, ExitStatusFile) {
  PlantAt(kExitStatusFile);

  Process p = sb().Start({"--overlay"}, Uptime(60s));
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  EXPECT_THAT(Log(), HasSubstr("level=ERROR msg=\"couldn't read exit status\" error=\"" +
                               ErrorFor(kExitStatusFile) + "\"\n"));
  EXPECT_THAT(Log(), HasSubstr("msg=\"ignoring unhealthy daemon after system restart\""));
  ExpectOwnFile(kExitStatusFile, "");

  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << "the daemon's own end";
  EXPECT_THAT(r.stderrText, HasSubstr("Error: couldn't read exit status\n"));
  ExpectOutsideUntouched(r);
}

INSTANTIATE_TEST_SUITE_P(Planted, StateFilesTest, ::testing::ValuesIn(Plants()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace tarn::testing
