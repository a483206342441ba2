// The runtime file lies in the state directory, which the daemon's unprivileged
// user owns and writes. Whatever that user leaves at its name must end start-up
// at once with the load failure, never hold root waiting on a FIFO, reading a
// device without end or building a tree of millions of levels. The real runtarn
// in a sandbox, with the planting done as that user.
#include <signal.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kStateDir = "/var/lib/tarn";

struct Plant {
  std::string name;
  std::string script;  // run by /bin/sh as the daemon's user in the state directory
  std::string error;   // what runtarn says on standard error before it ends
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

const std::string kRefused = "load runtime config: open " + std::string(kRuntimeFile) + ": refused: ";

const std::vector<Plant>& Plants() {
  static const std::vector<Plant> plants = {
      // Without a writer, a plain open of the FIFO waits for ever.
      {"FifoWithoutWriter", "mkfifo -m 0644 runtarn.json", kRefused + "FIFO, not a regular file"},
      // Read whole, it grows until the allocation fails.
      {"SymlinkToDevZero", "ln -s /dev/zero runtarn.json", kRefused + "symbolic link, not a regular file"},
      // Parsed, each byte opens a level of the tree.
      {"TwoMebibytesOfBrackets", "head -c 2097152 /dev/zero | tr '\\000' '[' > runtarn.json",
       "load runtime config: read " + std::string(kRuntimeFile) + ": more than 1048576 bytes"},
      {"DeeplyNestedWithinTheSize", "head -c 100000 /dev/zero | tr '\\000' '[' > runtarn.json",
       "load runtime config: " + std::string(kRuntimeFile) + ": JSON nested deeper than 64 levels"},
  };
  return plants;
}

class RuntimeFileTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(InstallDaemon(FakeDaemon(NoteHowStarted())));
    ASSERT_TRUE(sb().MakeDir(kStateDir, 0755));
    ASSERT_TRUE(sb().Chown(kStateDir, Nobody().uid, Nobody().gid));
  }

  void PlantAsDaemonUser(const std::string& script) {
    StartOptions asNobody;
    asNobody.user = Nobody();
    RunResult r = sb().Spawn({"/bin/sh", "-c", "cd " + std::string(kStateDir) + " && " + script}, asNobody).Wait(30s);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  }
};

class PlantedRuntimeFileTest : public RuntimeFileTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedRuntimeFileTest, EndsStartUpAtOnceWithTheLoadFailure) {
  PlantAsDaemonUser(GetParam().script);
  // Far more than start-up takes: a run still going then has hung.
  RunResult r = sb().Run({}, 15s);
  EXPECT_FALSE(r.timedOut) << "start-up hung";
  EXPECT_EQ(r.termSignal, 0) << "killed by a signal";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.stderrText, GetParam().error + "\n");
  EXPECT_FALSE(sb().Exists(kDaemonStarted)) << "the daemon must not start";
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedRuntimeFileTest, ::testing::ValuesIn(Plants()),
                         [](const auto& row) { return row.param.name; });

// The daemon's own file, owned by its user, is read as it always was.
TEST_F(RuntimeFileTest, TheDaemonsOwnFileIsRead) {
  PlantAsDaemonUser(R"(printf '{"stage":"development"}\n' > runtarn.json)");
  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  EXPECT_THAT(Log(), HasSubstr("stage=development"));
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
}

}  // namespace
}  // namespace tarn::testing
