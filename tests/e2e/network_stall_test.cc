// A download host whose network stalls: the real runtarn in a sandbox, against
// servers on the sandbox's loopback that go silent, with the stall window from
// the override document.
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/archive/testing/tarball.h"
#include "internal/pkg/crypto/testing/keys.h"
#include "internal/pkg/services/selfupdate/testing/https_server.h"
#include "internal/pkg/services/selfupdate/testing/package.h"
#include "tests/e2e/download_host.h"
#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

namespace tar = tarn::archive::testing;
namespace keys = tarn::crypto::testing;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class NetworkStallTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ResolveDownloadHostHere(sb()));
  }
  void SetStallTimeout(const std::string& value) {
    ASSERT_TRUE(sb().WriteFile(kOverrideFile, "Installer:\n    StallTimeout: " + value + "\n"));
  }

  const std::string host_ = DownloadHost().host;
  const int port_ = DownloadHost().port;
};

// The package download stops in the middle of its body: after the stall window the
// attempt fails, nothing is left behind, and the launcher pauses as after any failed
// installation.
TEST_F(NetworkStallTest, AStalledPackageFailsTheAttemptAndTheLauncherPauses) {
  SetStallTimeout("1s");
  const std::string name = "tarn-9.9.9.tar.gz";
  const std::string archive = tar::MakeTarGz({tar::File("data", keys::RandomBytes(1 << 20))});
  std::map<std::string, pkg::Response> routes = {
      {pkg::StagePath("current.json"), {.body = pkg::IndexJSON(name, "9.9.9")}},
      {pkg::StagePath(name + ".sig"), {.body = std::string(512, '\0')}},
      {pkg::StagePath(name), {.body = archive, .stallAfter = 64 * 1024}},
  };
  auto server = ServeDownloadHost(sb(), std::move(routes));
  ASSERT_NE(server, nullptr);

  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForLog("taking a break", 60s)) << Log();
  const std::string log = Log();
  EXPECT_THAT(log, ContainsRegex("level=ERROR msg=\"download failure\" .*packageURL=\"https://" + host_ +
                                 "[^\"]*/tarn/linux/amd64/" + name +
                                 "\\?timestamp=[0-9]+\" error=\"transfer stalled: no data for 1s\"\n"));
  EXPECT_THAT(log, HasSubstr("msg=\"taking a break\" duration="));
  EXPECT_THAT(log, Not(HasSubstr("starting installation")));
  EXPECT_EQ(PackageDirs(), std::set<std::string>{});
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << "stopped before a daemon was installed";
}

// A package that trickles, a byte every 1.5 s: the network never goes silent, but
// fewer than 1024 bytes arrive in the 2 s window, so each attempt fails with the
// stall error, the launcher pauses, and the next attempt fetches the package again.
TEST_F(NetworkStallTest, ATricklingPackageFailsEachAttemptAndIsRetried) {
  SetStallTimeout("2s");
  const std::string name = "tarn-9.9.9.tar.gz";
  const std::string archive = tar::MakeTarGz({tar::File("data", keys::RandomBytes(1 << 20))});
  std::map<std::string, pkg::Response> routes = {
      {pkg::StagePath("current.json"), {.body = pkg::IndexJSON(name, "9.9.9")}},
      {pkg::StagePath(name + ".sig"), {.body = std::string(512, '\0')}},
      {pkg::StagePath(name), {.body = archive, .trickle = pkg::Trickle{.bytes = 1, .every = 1500ms}}},
  };
  auto server = ServeDownloadHost(sb(), std::move(routes));
  ASSERT_NE(server, nullptr);
  const std::string stalled = "error=\"transfer stalled: no data for 2s\"";
  auto stalls = [&] {
    return std::ranges::count_if(Lines(Log()), [&](const std::string& l) { return l.contains(stalled); });
  };

  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForLog("transfer stalled", 60s)) << Log();
  EXPECT_THAT(Log(), ContainsRegex("level=ERROR msg=\"download failure\" .*packageURL=\"https://" + host_ +
                                   "[^\"]*/tarn/linux/amd64/" + name + "\\?timestamp=[0-9]+\" " + stalled + "\n"));
  ASSERT_TRUE(p.WaitForLog("taking a break", 30s)) << Log();
  ASSERT_TRUE(server->WaitRequests(pkg::StagePath(name), 2, 60s)) << Log();
  ASSERT_TRUE(p.WaitUntil([&] { return stalls() >= 2; }, 30s)) << Log();
  EXPECT_THAT(Log(), Not(HasSubstr("starting installation")));
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(30s).exitCode, 1) << "stopped before a daemon was installed";
  EXPECT_EQ(PackageDirs(), std::set<std::string>{});
}

// A download host that accepts and then sends nothing, not even its handshake: each
// attempt at the index ends after the stall window and the next one follows.
TEST_F(NetworkStallTest, ASilentIndexHostIsRetriedAfterTheWindow) {
  SetStallTimeout("1s");
  auto silent = sb().RunInNetwork([&] { return std::make_unique<pkg::SilentServer>(port_); });
  ASSERT_NE(silent, nullptr);

  Process p = sb().Start({});
  ASSERT_TRUE(silent->WaitAccepted(2, 60s)) << Log();
  ASSERT_TRUE(p.WaitForLog("transfer stalled", 30s)) << Log();
  EXPECT_THAT(Log(), ContainsRegex("level=ERROR msg=\"download failure\" url=\"https://" + host_ +
                                   "[^\"]*/tarn/linux/amd64/current.json\\?timestamp=[0-9]+\" "
                                   "error=\"transfer stalled: no data for 1s\"\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("taking a break"))) << "the index is retried within the attempt";
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(30s).exitCode, 1);
}

// SIGTERM ends a wait for a silent host at once, long before the default window of
// a minute would.
TEST_F(NetworkStallTest, SIGTERMEndsAWaitForASilentHostAtOnce) {
  auto silent = sb().RunInNetwork([&] { return std::make_unique<pkg::SilentServer>(port_); });
  ASSERT_NE(silent, nullptr);

  Process p = sb().Start({});
  ASSERT_TRUE(silent->WaitAccepted(1, 60s)) << Log();
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(20s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(Log(), Not(HasSubstr("transfer stalled")));
}

}  // namespace
}  // namespace tarn::testing
