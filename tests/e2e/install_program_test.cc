// The installation program a package brings never outlives the launcher, nor
// holds it: a launcher told to stop ends the program and whatever it started,
// and a launcher killed outright takes the program along. The real runtarn
// (built with the tests' own signing key) in a sandbox, served a genuine
// package by the download host on the sandbox's loopback.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/pkg/archive/testing/tarball.h"
#include "internal/pkg/crypto/testing/keys.h"
#include "internal/pkg/services/selfupdate/testing/package.h"
#include "tests/e2e/download_host.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/signed_by_tests.h"

namespace tarn::testing {
namespace {

namespace tar = tarn::archive::testing;
namespace keys = tarn::crypto::testing;
using namespace std::chrono_literals;
using orvane::sys::Fd;

// Where the installation programs below note their pids, once each is running.
constexpr std::string_view kProgramPid = "/tmp/install-program-pid";
constexpr std::string_view kChildPid = "/tmp/install-child-pid";

// Whether `pid` ends (or has ended) within `limit`, whoever its parent is.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watch.valid()) return errno == ESRCH;
  pollfd p{watch.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

class InstallProgramTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The launcher that trusts the tests' key, where the sandbox runs runtarn.
    ASSERT_TRUE(InstallRuntarnSignedByTests(sb()));
  }

  // Serves a genuine package whose helpers/install is `script`.
  void ServePackageInstalling(const std::string& script) {
    const keys::KeyPair signer = TestSigner();
    ASSERT_FALSE(signer.private_pem.empty());
    const std::string archive = tar::MakeTarGz({
        tar::Dir("helpers/"),
        tar::File("helpers/install", script, 0755),
    });
    server_ = ServeDownloadHost(sb(), pkg::PackageRoutes(pkg::BuildPackage("9.9.9", archive, signer)));
    ASSERT_NE(server_, nullptr);
  }

  // A pid a program noted in the sandbox once it was running.
  pid_t NotedPid(Process& p, std::string_view file) {
    if (!p.WaitForFileText(file, "\n", 60s)) return 0;
    return static_cast<pid_t>(std::atoi(sb().ReadFile(file).c_str()));
  }

  std::unique_ptr<pkg::HTTPSServer> server_;
};

// The program has failed and is gone; the child it left behind holds its
// output and would keep the launcher for five minutes.
TEST_F(InstallProgramTest, SIGTERMEndsTheLauncherAndWhatTheProgramLeftBehind) {
  ServePackageInstalling("#!/bin/sh\nsleep 300 &\necho $! > /tmp/install-child-pid.new\n"
                         "mv /tmp/install-child-pid.new /tmp/install-child-pid\nexit 3\n");
  if (HasFatalFailure()) return;
  Process p = sb().Start({});
  const pid_t child = NotedPid(p, kChildPid);
  ASSERT_GT(child, 0) << Log();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(60s);
  EXPECT_FALSE(r.timedOut);
  // Well within the stop timeout (90 s), and without using up the program's grace.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << Log();
  EXPECT_TRUE(EndsWithin(child, 5s)) << "sleep 300 outlived the launcher";
  ::kill(child, SIGKILL);
  // The installation did not finish: the launcher ends as after any failed one.
  EXPECT_EQ(r.exitCode, 1) << r.stderrText << Log();
}

TEST_F(InstallProgramTest, ALauncherKilledOutrightTakesTheProgramAlong) {
  ServePackageInstalling("#!/bin/sh\necho $$ > /tmp/install-program-pid.new\n"
                         "mv /tmp/install-program-pid.new /tmp/install-program-pid\nexec sleep 300\n");
  if (HasFatalFailure()) return;
  Process p = sb().Start({});
  const pid_t program = NotedPid(p, kProgramPid);
  ASSERT_GT(program, 0) << Log();
  ASSERT_TRUE(p.Signal(SIGKILL));
  EXPECT_EQ(p.Wait(30s).termSignal, SIGKILL);
  EXPECT_TRUE(EndsWithin(program, 3s)) << "the installation program outlived its launcher";
  ::kill(program, SIGKILL);
}

}  // namespace
}  // namespace tarn::testing
