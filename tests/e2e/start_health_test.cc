// The launcher's start-up decisions that depend on what an earlier run left
// behind, service enabling on kelmo, and repeated stop requests: the real
// runtarn in a sandbox.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kExitStatusFile = "/var/lib/tarn/exit-status";
constexpr std::string_view kFailuresFile = "/var/lib/tarn/failures";

class StartHealthTest : public E2ETest {
 protected:
  // A daemon that records how it was started.
  [[nodiscard]] bool InstallFakeDaemon() { return InstallDaemon(FakeDaemon(NoteHowStarted())); }
};

#define SKIP_WITHOUT_TIME_NAMESPACES() \
  if (!HaveTimeNamespaces()) GTEST_SKIP() << "the kernel has no time namespaces"

// --- Health of the previous overlay run ---------------------------------------

TEST_F(StartHealthTest, UnhealthyEndRightAfterBootIsNotCounted) {
  SKIP_WITHOUT_TIME_NAMESPACES();
  ASSERT_TRUE(InstallFakeDaemon());
  ASSERT_TRUE(sb().WriteFile(kExitStatusFile, "7"));
  ASSERT_TRUE(sb().WriteFile(kFailuresFile, "2"));

  Process p = sb().Start({"--overlay"}, Uptime(60s));
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  // The launcher has become the helper, without a pause and without installing.
  EXPECT_EQ(sb().ReadFile(kDaemonStarted), "tarnsuper --exit-status-file /var/lib/tarn/exit-status version=\n");
  EXPECT_FALSE(sb().Exists(kFailuresFile)) << "the count starts again";
  EXPECT_EQ(sb().ReadFile(kExitStatusFile), "") << "emptied for the daemon to fill";
  const std::string log = Log();
  // The kernel counts whole seconds and rounds a started one up.
  EXPECT_THAT(log, ContainsRegex("level=DEBUG msg=\"ignoring unhealthy daemon after system restart\" "
                                 "uptime=1m[0-9]s\n"));
  EXPECT_THAT(log, Not(HasSubstr("taking a break")));
  EXPECT_THAT(log, Not(HasSubstr("runtarn ends"))) << "an overlay never returns";
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(30s).exitCode, 0);
}

TEST_F(StartHealthTest, UnhealthyEndLaterIsCountedAndForcesAReinstall) {
  SKIP_WITHOUT_TIME_NAMESPACES();
  ASSERT_TRUE(InstallFakeDaemon());
  ASSERT_TRUE(sb().WriteFile(kExitStatusFile, "7"));

  Process p = sb().Start({"--overlay"}, Uptime(600s));
  ASSERT_TRUE(p.WaitForLog("taking a break", 30s));
  EXPECT_EQ(sb().ReadFile(kFailuresFile), "1");
  EXPECT_THAT(Log(), HasSubstr("failures=1\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("ignoring unhealthy daemon")));
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << "stopped before the daemon was usable again";
  EXPECT_FALSE(sb().Exists(kDaemonStarted));
  EXPECT_THAT(Log(), EndsWith("msg=\"runtarn ends\" exitStatus=\"general program failure\"\n"));
}

TEST_F(StartHealthTest, AnEmptyExitStatusFileCountsAsUnhealthy) {
  SKIP_WITHOUT_TIME_NAMESPACES();
  ASSERT_TRUE(InstallFakeDaemon());
  ASSERT_TRUE(sb().WriteFile(kExitStatusFile, ""));

  Process p = sb().Start({"--overlay"}, Uptime(600s));
  ASSERT_TRUE(p.WaitForLog("taking a break", 30s));
  // The log and standard error are separate streams: wait for the line itself.
  ASSERT_TRUE(p.WaitForStderr("Error: couldn't read exit status\n", 30s));
  EXPECT_EQ(p.StderrSoFar(), "Error: couldn't read exit status\n");
  EXPECT_THAT(Log(), HasSubstr("level=ERROR msg=\"couldn't read exit status\" error=\"empty file\"\n"));
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(30s).exitCode, 1);
}

TEST_F(StartHealthTest, HealthyPreviousRunClearsTheCount) {
  ASSERT_TRUE(InstallFakeDaemon());
  ASSERT_TRUE(sb().WriteFile(kExitStatusFile, "0\n"));
  ASSERT_TRUE(sb().WriteFile(kFailuresFile, "4"));

  Process p = sb().Start({"--overlay"});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  EXPECT_FALSE(sb().Exists(kFailuresFile));
  EXPECT_THAT(Log(), Not(HasSubstr("taking a break")));
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(30s).exitCode, 0);
}

TEST_F(StartHealthTest, ChildModeNeitherReadsNorCountsInFiles) {
  ASSERT_TRUE(InstallFakeDaemon());
  ASSERT_TRUE(sb().WriteFile(kExitStatusFile, "7"));
  ASSERT_TRUE(sb().WriteFile(kFailuresFile, "3"));

  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  EXPECT_EQ(sb().ReadFile(kDaemonStarted), "tarnsuper  version=1.8.3+59\n");
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sb().ReadFile(kExitStatusFile), "7");
  EXPECT_EQ(sb().ReadFile(kFailuresFile), "3");
}

// --- Stopping -------------------------------------------------------------------

TEST_F(StartHealthTest, FurtherSigtermsWhileStoppingAreHarmless) {
  // A daemon that takes a moment to stop, so the later signals arrive meanwhile.
  ASSERT_TRUE(InstallDaemon(FakeDaemon(kNoteStarted, "sleep 1; exit 0")));
  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "started", 30s));
  EXPECT_TRUE(p.Signal(SIGTERM));
  ASSERT_TRUE(p.WaitForLog("signal received", 10s));
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"signal received\" signal=terminated\n"));
  EXPECT_EQ(log.find("signal received"), log.rfind("signal received")) << "only the first one is acted on";
  EXPECT_THAT(log, EndsWith("msg=\"runtarn ends\" exitStatus=0\n"));
}

// --- Service enabling on kelmo --------------------------------------------------

class EnableServiceTest : public StartHealthTest {
 protected:
  void SetUp() override {
    StartHealthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sb().WriteFile("/etc/hollin", ""));  // marks a kelmo appliance
  }
  void InstallSystemctl(int exitCode) {
    ASSERT_TRUE(sb().WriteFile("/usr/bin/systemctl",
                               "#!/bin/sh\necho \"$@\" >> /tmp/systemctl-args\necho chatter\nexit " +
                                   std::to_string(exitCode) + "\n",
                               0755));
  }
  mode_t RuntarnMode() {
    auto st = sb().Lstat(kRuntarnPath);
    return st ? st->st_mode & 07777 : 0;
  }
};

TEST_F(EnableServiceTest, EnablesTheServiceAndDropsTheSetUserIdBit) {
  InstallSystemctl(0);
  Process chmod = sb().Spawn({"/bin/chmod", "4755", std::string(kRuntarnPath)});
  ASSERT_EQ(chmod.Wait(10s).exitCode, 0);
  ASSERT_EQ(RuntarnMode(), 04755u);

  RunResult r = sb().Run({"--enable-service"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "") << "the service manager's output is not ours";
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(sb().ReadFile("/tmp/systemctl-args"), "enable tarn --now\n");
  EXPECT_EQ(RuntarnMode(), 0755u);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"going to enable TARN service\"\n"));
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"resetting SUID/SGID bit\" path=/usr/sbin/runtarn "
                             "newMode=-rwxr-xr-x\n"));
  EXPECT_THAT(log, EndsWith("msg=\"runtarn ends\" exitStatus=0\n"));
}

TEST_F(EnableServiceTest, AFailingServiceManagerLeavesTheExecutableAsItWas) {
  InstallSystemctl(1);
  Process chmod = sb().Spawn({"/bin/chmod", "6755", std::string(kRuntarnPath)});
  ASSERT_EQ(chmod.Wait(10s).exitCode, 0);

  RunResult r = sb().Run({"--enable-service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.stderrText, "Error: could not enable TARN service\n");
  EXPECT_EQ(RuntarnMode(), 06755u);
  EXPECT_THAT(Log(), HasSubstr("msg=\"could not enable TARN service\" error=\"exit status 1\"\n"));
  EXPECT_THAT(Log(), EndsWith("msg=\"runtarn ends\" exitStatus=\"general program failure\"\n"));
}

TEST_F(EnableServiceTest, IsNeitherRefusedForNonRootNorForASecondInstance) {
  InstallSystemctl(0);
  ASSERT_TRUE(InstallFakeDaemon());
  Process first = sb().Start({});
  ASSERT_TRUE(first.WaitForFileText(kDaemonStarted, "version=", 30s));

  ASSERT_TRUE(sb().MakeDir("/var/log/tarn", 0777));
  StartOptions o;
  o.user = Nobody();
  RunResult r = sb().Run({"--enable-service"}, 30s, o);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(sb().ReadFile("/tmp/systemctl-args"), "enable tarn --now\n");

  EXPECT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(30s).exitCode, 0);
}

}  // namespace
}  // namespace tarn::testing
