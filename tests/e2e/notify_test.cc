// The service manager's notifications as a host under systemd meets them: the
// real runtarn in a sandbox, a datagram socket standing for the manager's, and
// a real download host for the installation.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/archive/testing/tarball.h"
#include "orvane-common/notify/notify_testing.h"
#include "tests/e2e/download_host.h"
#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

namespace tar = tarn::archive::testing;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::MatchesRegex;
using ::testing::Not;
using orvane::notify::testing::Receiver;

constexpr std::string_view kSocket = "/run/systemd/notify";
constexpr std::string_view kDaemonEnv = "/tmp/daemon-env";

// Records its environment exactly as it was given and its pid.
std::string RecordingDaemon() {
  return FakeDaemon("tr '\\0' '\\n' < /proc/$$/environ > /tmp/daemon-env\n" + std::string(kNotePid));
}

// Records its pid and fails at once.
constexpr std::string_view kFailingDaemon =
    "#!/bin/sh\n"
    "echo $$ >> /tmp/daemon-pids\n"
    "exit 3\n";

// The msg of every record, in order: the launcher's course without its times and pids.
std::vector<std::string> Messages(const std::string& log) {
  static const std::regex msg(R"( msg=("(?:[^"\\]|\\.)*"|\S+))");
  std::vector<std::string> out;
  for (const std::string& line : Lines(log)) {
    std::smatch m;
    if (std::regex_search(line, m, msg)) out.push_back(m[1].str());
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string Without(std::string text, const std::string& part) {
  for (size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

// What a run shows apart from the notifications.
struct Outcome {
  int exitCode = -1;
  std::string stderrText;
  std::string daemonEnv;
  std::vector<std::string> log;
};

// A socket for the manager at kSocket, as a program in the sandbox names it.
Receiver ManagerIn(Sandbox& sb, int type = SOCK_DGRAM) {
  return Receiver(std::string(kSocket), type, sb.HostPath(kSocket));
}

class NotifyTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sb().MakeDir("/run/systemd"));
  }

  StartOptions WithEnv(std::optional<std::string> notifySocket) {
    StartOptions o;
    o.env = {{"TARN_KEPT", "yes"}};
    if (notifySocket) o.env["NOTIFY_SOCKET"] = *notifySocket;
    return o;
  }

  // The pids the daemon scripts recorded, one per start.
  std::vector<std::string> DaemonPids() { return Lines(sb().TryReadFile(kDaemonPids).value_or("")); }

  // Runs the launcher from a fresh log until the daemon has started, then stops it.
  Outcome RunUntilDaemon(std::vector<std::string> args, StartOptions options, Receiver* manager = nullptr) {
    EXPECT_TRUE(sb().Remove(kLogFile));
    EXPECT_TRUE(sb().Remove(kDaemonPids));
    EXPECT_TRUE(sb().Remove(kDaemonEnv));
    Process p = sb().Start(std::move(args), std::move(options));
    // The daemon may note its pid before the launcher has recorded its start or
    // told the manager: the stop waits for each stream the test compares.
    EXPECT_TRUE(p.WaitForFileText(kDaemonPids, "\n", 30s));
    EXPECT_TRUE(p.WaitForLog("child started", 30s));
    if (manager != nullptr) {
      for (std::optional<std::string> m; (m = manager->Next(30s));) {
        seen_.push_back(*m);
        if (m->starts_with("STATUS=running")) break;
      }
    }
    EXPECT_TRUE(p.Signal(SIGTERM));
    RunResult r = p.Wait(30s);
    return {r.exitCode, r.stderrText, sb().TryReadFile(kDaemonEnv).value_or("?"),
            Messages(sb().TryReadFile(kLogFile).value_or(""))};
  }

  // Takes the next message, which must arrive within 30 s and match.
  template <typename M>
  void ExpectNext(Receiver& manager, M matcher) {
    std::optional<std::string> m = manager.Next(30s);
    ASSERT_TRUE(m.has_value()) << "no message after " << ::testing::PrintToString(seen_);
    seen_.push_back(*m);
    ASSERT_THAT(*m, matcher) << "after " << ::testing::PrintToString(seen_);
  }

  // Keeps the messages seen in the test's result (--gtest_output=xml).
  void TearDown() override {
    std::string all;
    for (const std::string& m : seen_) all += (all.empty() ? "" : " | ") + m;
    if (!all.empty()) RecordProperty("messages", all);
    E2ETest::TearDown();
  }

  std::vector<std::string> seen_;
};

// A daemon that fails, a reinstallation whose package does not verify, and a
// stop during the pause after it.
TEST_F(NotifyTest, TellsEachPhaseInOrderAcrossRunFailureInstallAndStop) {
  ASSERT_TRUE(InstallDaemon(kFailingDaemon));
  const std::string name = "tarn-9.9.9.tar.gz";
  auto server = ServeDownloadHost(
      sb(), {
                {pkg::StagePath("current.json"), {.body = pkg::IndexJSON(name, "9.9.9")}},
                {pkg::StagePath(name), {.body = tar::MakeTarGz({tar::Dir("helpers/")})}},
                {pkg::StagePath(name + ".sig"), {.body = std::string(512, '\0')}},
            });
  ASSERT_NE(server, nullptr);
  Receiver manager = ManagerIn(sb());

  Process p = sb().Start({}, WithEnv(std::string(kSocket)));
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, "READY=1"));
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, MatchesRegex("STATUS=running tarnsuper \\(pid [0-9]+\\)")));
  ASSERT_TRUE(p.WaitForFileText(kDaemonPids, "\n", 30s));
  EXPECT_EQ(seen_.back(), "STATUS=running tarnsuper (pid " + DaemonPids().at(0) + ")");
  // 5 s less or more a tenth, rounded.
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, MatchesRegex("STATUS=pausing [456]s after 1 failure")));
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, "STATUS=installing tarn"));
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, "STATUS=installing tarn 9.9.9"));
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, MatchesRegex("STATUS=pausing (9|10|11)s after 2 failures")));
  ASSERT_TRUE(p.Signal(SIGTERM));
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, "STATUS=stopping"));
  // The default stop timeout of 90 s, and the time to end after it.
  ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, "STOPPING=1\nEXTEND_TIMEOUT_USEC=95000000"));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_THAT(manager.Drain(), ::testing::IsEmpty());
  EXPECT_EQ(DaemonPids().size(), 1u) << "no run after the failed installation";
}

// A stop while the daemon runs; the daemon's environment is what it would be
// without a service manager. A stop timeout longer than the unit's is asked for,
// so that the manager's SIGKILL does not cut the stop short.
TEST_F(NotifyTest, TellsAStopDuringARunAndKeepsTheSocketFromTheDaemon) {
  ASSERT_TRUE(InstallDaemon(RecordingDaemon()));
  ASSERT_TRUE(sb().WriteFile(kOverrideFile, "Installer:\n    StopTimeout: 2m\n"));
  const Outcome without = RunUntilDaemon({}, WithEnv(std::nullopt));
  ASSERT_EQ(without.exitCode, 0) << without.stderrText;
  EXPECT_THAT(Lines(without.daemonEnv), Contains("TARN_KEPT=yes"));

  Receiver manager = ManagerIn(sb());
  const Outcome with = RunUntilDaemon({}, WithEnv(std::string(kSocket)), &manager);
  for (const std::string& m : manager.Drain()) seen_.push_back(m);
  EXPECT_THAT(seen_, ElementsAre("READY=1", "STATUS=running tarnsuper (pid " + DaemonPids().at(0) + ")",
                                 "STATUS=stopping", "STOPPING=1\nEXTEND_TIMEOUT_USEC=125000000"));
  EXPECT_EQ(with.exitCode, 0);
  EXPECT_EQ(with.stderrText, "");
  EXPECT_EQ(with.daemonEnv, without.daemonEnv);
  EXPECT_THAT(Lines(with.daemonEnv), Each(Not(MatchesRegex("NOTIFY_SOCKET=.*"))));
  EXPECT_EQ(with.log, without.log);
}

// In overlay mode the daemon takes the launcher's place, and its pid: everything
// is told before, and the daemon, now the unit's main process, keeps the socket.
TEST_F(NotifyTest, TellsTheOverlayBeforeTheImageIsReplaced) {
  ASSERT_TRUE(InstallDaemon(RecordingDaemon()));
  ASSERT_TRUE(sb().WriteFile("/var/lib/tarn/exit-status", "0"));
  Receiver manager = ManagerIn(sb());
  Process p = sb().Start({"--overlay"}, WithEnv(std::string(kSocket)));
  ASSERT_TRUE(p.WaitForFileText(kDaemonPids, "\n", 30s));
  EXPECT_EQ(DaemonPids(), std::vector<std::string>{std::to_string(p.Pid())});
  for (const std::string& m : manager.Drain()) seen_.push_back(m);
  EXPECT_THAT(seen_, ElementsAre("READY=1", "STATUS=running tarnsuper (pid " + std::to_string(p.Pid()) + ")"));
  EXPECT_THAT(Lines(sb().ReadFile(kDaemonEnv)), Contains("NOTIFY_SOCKET=" + std::string(kSocket)));
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(30s).exitCode, 0);
  EXPECT_THAT(manager.Drain(), ::testing::IsEmpty());
}

// Whether the main thread of process `pid` is blocked in poll.
bool InPoll(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == SYS_poll || nr == SYS_ppoll;
}

// A manager too busy to take READY=1 at once (at boot, say) still gets it once
// it catches up: without it the manager would time the start out.
TEST_F(NotifyTest, ReadyWaitsForABusyManager) {
  ASSERT_TRUE(InstallDaemon(RecordingDaemon()));
  Receiver manager = ManagerIn(sb());
  ASSERT_TRUE(manager.Fill());
  Process p = sb().Start({}, WithEnv(std::string(kSocket)));
  // The queue gets room only once the launcher waits for it: room that was
  // there before the send would prove nothing.
  ASSERT_TRUE(p.WaitUntil([&] { return InPoll(p.Pid()); }, 30s));
  std::vector<std::string> got = manager.Drain();
  std::erase(got, "filler");
  seen_ = got;
  if (seen_.empty()) {
    ASSERT_NO_FATAL_FAILURE(ExpectNext(manager, "READY=1"));
  }
  EXPECT_EQ(seen_.front(), "READY=1");
  ASSERT_TRUE(p.WaitForFileText(kDaemonPids, "\n", 30s));
  ASSERT_TRUE(p.WaitForLog("child started", 30s));
  ASSERT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
}

// A socket that cannot take a message, for whatever reason: the run is the
// one without a service manager, record for record, but for one warning each
// when READY=1 and STOPPING=1 could not be told (the manager then times the
// start out, or shows the stop as a failure). A value that names no socket at
// all gives one warning at start-up instead, and nothing is sent.
struct BrokenManager {
  std::string name;
  // Makes the broken socket in the sandbox, keeping in `held` what must stay
  // open; gives the NOTIFY_SOCKET value.
  std::function<std::string(Sandbox&, std::optional<Receiver>& held)> make;
  bool refused = false;
};

void PrintTo(const BrokenManager& c, std::ostream* os) { *os << c.name; }

class BrokenManagerTest : public NotifyTest, public ::testing::WithParamInterface<BrokenManager> {};

TEST_P(BrokenManagerTest, ChangesNothingButTheWarnings) {
  ASSERT_TRUE(InstallDaemon(RecordingDaemon()));
  const Outcome without = RunUntilDaemon({}, WithEnv(std::nullopt));
  ASSERT_EQ(without.exitCode, 0) << without.stderrText;

  std::optional<Receiver> held;
  const std::string value = GetParam().make(sb(), held);
  Outcome with = RunUntilDaemon({}, WithEnv(value));
  const std::string refused = "couldn't open the service manager's notification socket";
  const std::string notTold = "couldn't notify the service manager";
  std::vector<std::string> log = without.log;
  if (GetParam().refused) log.insert(log.begin(), "\"" + refused + "\"");
  // The warning about STOPPING=1 comes from the task that took the signal,
  // among the records of the stop: counted, not placed.
  const auto notToldRecords = std::erase(with.log, "\"" + notTold + "\"");
  EXPECT_EQ(notToldRecords, GetParam().refused ? 0u : 2u);
  EXPECT_EQ(with.exitCode, without.exitCode);
  const std::string notToldLine = "Warning: " + notTold + "\n";
  EXPECT_EQ(Occurrences(with.stderrText, notToldLine), notToldRecords);
  EXPECT_EQ(Without(with.stderrText, notToldLine),
            (GetParam().refused ? "Warning: " + refused + "\n" : "") + without.stderrText);
  EXPECT_EQ(with.daemonEnv, without.daemonEnv);
  EXPECT_EQ(with.log, log);
  if (held) {
    EXPECT_THAT(held->Drain(), Each(std::string("filler"))) << "a message got through";
  }
}

std::string Path(Sandbox&, std::optional<Receiver>&) { return std::string(kSocket); }

INSTANTIATE_TEST_SUITE_P(
    Notify, BrokenManagerTest,
    ::testing::Values(
        // READY=1 and STOPPING=1 wait for room a bounded time; the statuses not at all.
        BrokenManager{"AFullQueue",
                      [](Sandbox& sb, std::optional<Receiver>& held) {
                        held.emplace(ManagerIn(sb));
                        EXPECT_TRUE(held->Fill());
                        return Path(sb, held);
                      }},
        BrokenManager{"NobodyListening",
                      [](Sandbox& sb, std::optional<Receiver>& held) {
                        ManagerIn(sb).Close(false);
                        return Path(sb, held);
                      }},
        BrokenManager{"NoSuchPath", Path},
        BrokenManager{"AStreamSocket",
                      [](Sandbox& sb, std::optional<Receiver>& held) {
                        held.emplace(ManagerIn(sb, SOCK_STREAM));
                        return Path(sb, held);
                      }},
        BrokenManager{"AnAbstractNameNobodyBound",
                      [](Sandbox&, std::optional<Receiver>&) { return std::string("@runtarn-nobody"); }},
        BrokenManager{"NotASocketAddress",
                      [](Sandbox&, std::optional<Receiver>&) { return std::string("run/systemd/notify"); }, true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tarn::testing
