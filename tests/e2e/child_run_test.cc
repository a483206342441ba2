// The daemon's run as a host meets it: the real runtarn in a sandbox, with a
// launcher killed outright, a full log disk, a planted output name and a
// descendant that floods the output while ignoring SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"
#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using orvane::sys::Fd;

constexpr std::string_view kLogDir = "/var/log/tarn";
constexpr std::string_view kStdoutFile = "/var/log/tarn/tarnsuper.stdout";

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A descriptor that becomes readable once the process has ended, whoever its parent is.
Fd WatchExit(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool Readable(const Fd& fd, std::chrono::milliseconds limit) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

class DaemonRunTest : public E2ETest {
 protected:
  std::string Read(std::string_view path) { return sb().TryReadFile(path).value_or(""); }

  // The pids the daemon scripts recorded, one per start.
  std::vector<pid_t> DaemonPids() {
    std::vector<pid_t> pids;
    std::string text = Read(kDaemonPids);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      pids.push_back(static_cast<pid_t>(std::atoi(text.substr(at, end - at).c_str())));
    }
    return pids;
  }
};

// --- A launcher killed outright --------------------------------------------------

// Notes its pid, and on SIGTERM notes that too before it ends.
std::string TermNotingDaemon() { return FakeDaemon(kNotePid, "echo \"$$\" >> /tmp/daemon-terminated; exit 0"); }

struct LauncherArgs {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const LauncherArgs& a, std::ostream* os) { *os << a.name; }

class KilledLauncherTest : public DaemonRunTest, public ::testing::WithParamInterface<LauncherArgs> {};

TEST_P(KilledLauncherTest, StopsTheDaemonAndTheNextLauncherStartsItAgain) {
  ASSERT_TRUE(InstallDaemon(TermNotingDaemon()));
  Process first = sb().Start(GetParam().args);
  ASSERT_TRUE(first.WaitForLog("msg=\"child started\"", 30s));
  ASSERT_TRUE(first.WaitForFileText(kDaemonPids, "\n", 30s));
  const pid_t daemon = DaemonPids().at(0);
  Fd exited = WatchExit(daemon);
  ASSERT_TRUE(exited.valid()) << "pidfd_open " << daemon << ": " << std::strerror(errno);

  ASSERT_TRUE(first.Signal(SIGKILL));
  EXPECT_EQ(first.Wait(30s).termSignal, SIGKILL);
  ASSERT_TRUE(Readable(exited, 30s)) << "the daemon outlived its launcher";
  EXPECT_EQ(Read("/tmp/daemon-terminated"), std::to_string(daemon) + "\n") << "it was not ended by SIGTERM";

  Process second = sb().Start(GetParam().args);
  ASSERT_TRUE(second.WaitUntil([&] { return Count(Log(), "msg=\"child started\"") == 2; }, 30s)) << Log();
  ASSERT_TRUE(second.WaitForFileText(kDaemonPids, "\n", 30s));
  EXPECT_TRUE(second.WaitUntil([&] { return DaemonPids().size() == 2; }, 30s)) << Read(kDaemonPids);
  ASSERT_TRUE(second.Signal(SIGTERM));
  RunResult r = second.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_THAT(Log(), Not(HasSubstr("already running")));
}

INSTANTIATE_TEST_SUITE_P(DaemonRun, KilledLauncherTest,
                         ::testing::Values(LauncherArgs{"WithPrivilegeSeparation", {}},
                                           LauncherArgs{"WithoutPrivilegeSeparation", {"--privilege-separation=false"}}),
                         [](const auto& p) { return p.param.name; });

// --- Output that cannot be saved ---------------------------------------------------

// Writes lines of 4 KiB, so that each needs fresh space on the disk, and notes
// how far it got outside the log directory.
constexpr std::string_view kSteadyWriter =
    "#!/bin/sh\n"
    "trap 'exit 0' TERM\n"
    "echo \"$$\" >> /tmp/daemon-pids\n"
    "pad=$(printf '%4096s' '')\n"
    "i=0\n"
    "while :; do\n"
    "  i=$((i + 1))\n"
    "  echo \"line $i $pad\"\n"
    "  echo \"$i\" > /tmp/daemon-progress\n"
    "  sleep 0.01\n"
    "done\n";

// Fills the file system of `path` by writing to it until it is full; the file stays.
bool FillUp(const std::string& path) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f.valid()) return false;
  std::string chunk(64 * 1024, 'f');
  // Smaller writes at the end use up what the last page left.
  for (size_t size : {chunk.size(), size_t{4096}, size_t{1}}) {
    for (;;) {
      ssize_t n = ::write(f.get(), chunk.data(), size);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) return false;
      break;
    }
  }
  return true;
}

TEST_F(DaemonRunTest, AFullLogDiskDropsOutputWithoutStoppingTheDaemon) {
  ASSERT_TRUE(InstallDaemon(kSteadyWriter));
  ASSERT_TRUE(sb().MakeDir(kLogDir));
  Process mount = sb().Spawn({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs",
                              std::string(kLogDir)});
  ASSERT_EQ(mount.Wait(30s).exitCode, 0);

  Process run = sb().Start({});
  ASSERT_TRUE(run.WaitForFileText(kStdoutFile, "line 1 ", 30s));
  ASSERT_TRUE(FillUp(sb().HostPath("/var/log/tarn/filler")));
  // The launcher's own log is on the full disk too; its warning reaches standard error.
  ASSERT_TRUE(run.WaitForStderr("Warning: couldn't write child output\n", 30s));
  auto progress = [&] { return std::atoi(Read("/tmp/daemon-progress").c_str()); };
  // Far more than a pipe holds goes by while nothing can be saved.
  const int whileFull = progress() + 40;
  ASSERT_TRUE(run.WaitUntil([&] { return progress() >= whileFull; }, 30s)) << "the daemon stopped writing";

  ASSERT_EQ(::unlink(sb().HostPath("/var/log/tarn/filler").c_str()), 0);
  ASSERT_TRUE(run.WaitForLog("msg=\"child output dropped\" stream=stdout bytes=", 30s));
  const std::string resumed = "line " + std::to_string(progress() + 1) + " ";
  EXPECT_TRUE(run.WaitForFileText(kStdoutFile, resumed, 30s));

  std::string log = Log();
  std::string dropped = log.substr(log.find("msg=\"child output dropped\""));
  dropped = dropped.substr(0, dropped.find('\n'));
  EXPECT_GT(std::atoll(dropped.substr(dropped.find("bytes=") + 6).c_str()), 0) << dropped;
  EXPECT_EQ(DaemonPids().size(), 1u) << "the daemon was started again";
  EXPECT_EQ(Count(log, "msg=\"child started\""), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr("taking a break")));
  EXPECT_FALSE(run.Ended());
  ASSERT_TRUE(run.Signal(SIGTERM));
  RunResult r = run.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  // Counted once all of standard error has been read.
  EXPECT_EQ(Count(r.stderrText, "Warning: couldn't write child output"), 1u) << r.stderrText;
}

// Writes more than a pipe holds at once, notes that, then idles until SIGTERM.
std::string BurstWriter() {
  return FakeDaemon(std::string(kNotePid) +
                    "i=0\n"
                    "while [ $i -lt 20000 ]; do i=$((i + 1)); echo \"line $i that nobody keeps\"; done\n"
                    "echo done > /tmp/daemon-wrote\n");
}

TEST_F(DaemonRunTest, AnOutputFileThatCannotBeOpenedIsReportedOnceWhileTheDaemonRunsOn) {
  ASSERT_TRUE(InstallDaemon(BurstWriter()));
  ASSERT_TRUE(sb().MakeDir(kStdoutFile));
  Process run = sb().Start({});
  ASSERT_TRUE(run.WaitForFileText("/tmp/daemon-wrote", "done", 30s));
  ASSERT_TRUE(run.Signal(SIGTERM));
  RunResult r = run.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(Count(r.stderrText, "Warning: couldn't write child output\n"), 1u) << r.stderrText;
  std::string log = Log();
  EXPECT_EQ(Count(log, "msg=\"couldn't write child output\" stream=stdout error="), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr("child output dropped")));
  EXPECT_THAT(log, HasSubstr("msg=\"child exited gracefully\""));
  EXPECT_EQ(DaemonPids().size(), 1u);
}

// --- A descendant that never stops writing ------------------------------------------

// Leaves a descendant that ignores SIGTERM and writes to the inherited
// standard output in a tight loop; the daemon itself ends on SIGTERM.
std::string FloodingDaemon() {
  return FakeDaemon("( trap '' TERM; exec yes 'busy writer' ) &\n" + std::string(kNotePid));
}

TEST_F(DaemonRunTest, TheStopDeadlineHoldsAgainstADescendantThatNeverStopsWriting) {
  ASSERT_TRUE(InstallDaemon(FloodingDaemon()));
  ASSERT_TRUE(sb().WriteFile(kOverrideFile, "Installer:\n    StopTimeout: 3s\n"));
  Process run = sb().Start({});
  ASSERT_TRUE(run.WaitForFileText(kDaemonPids, "\n", 30s));
  ASSERT_TRUE(run.WaitForFileText(kStdoutFile, "busy writer", 30s));

  const auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Signal(SIGTERM));
  RunResult r = run.Wait(30s);
  const auto took = std::chrono::steady_clock::now() - stopAsked;
  EXPECT_FALSE(r.timedOut) << "the launcher waited for the writer";
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  // SIGKILL and the end come at the stop timeout less one second, not before.
  EXPECT_GE(took, 2s);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("msg=\"sending SIGKILL to the child\""));
  EXPECT_THAT(log, HasSubstr("msg=\"child exited gracefully\""));
  EXPECT_THAT(log, HasSubstr("msg=\"runtarn ends\" exitStatus=0"));
}

}  // namespace
}  // namespace tarn::testing
