/*
 * Tests the sandbox harness itself rather than runtarn: each test builds fresh sandboxes without
 * runtarn, runs small shell scripts or programs through Spawn, and checks what the header
 * promises. The promises covered are isolated files and links, an exact environment, the chosen
 * user, captured streams and status, signals, deadlines, cleanup of leftover programs, the private
 * network and per-run uptime. Harness failures that are themselves expected are caught with
 * EXPECT_NONFATAL_FAILURE and matched by part of their message.
 */
#include "tests/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

class SandboxHarnessTest : public SandboxTest {
 protected:
  // These tests only exercise the harness, so copying runtarn is skipped; defaultRoute keeps its
  // default of true.
  SandboxOptions NoRuntarn() {
    SandboxOptions o;
    o.installRuntarn = false;
    return o;
  }
  // Runs `script` with the sandbox's /bin/sh and waits at most 20s; on overrun Wait reports a
  // failure and still returns the killed run's result.
  RunResult Shell(Sandbox& sb, const std::string& script, StartOptions options = {}) {
    return sb.Spawn({"/bin/sh", "-c", script}, std::move(options)).Wait(20s);
  }
};

TEST_F(SandboxHarnessTest, FilesLiveInsideTheSandboxOnly) {
  Sandbox sb(NoRuntarn());
  ASSERT_TRUE(sb.Ok());
  ASSERT_TRUE(sb.WriteFile("/etc/hollin", "marker\n", 0600));
  // stat -c %a prints the mode in octal without a leading zero, so the mode 0600 set by WriteFile
  // appears as "600".
  RunResult r = Shell(sb, "cat /etc/hollin; stat -c %a /etc/hollin; mkdir -p /var/log/tarn && echo written > /var/log/tarn/probe");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "marker\n600\n");
  EXPECT_EQ(sb.ReadFile("/var/log/tarn/probe"), "written\n");
  // These lookups use the test process's own root, outside the sandbox, so finding the files there
  // would mean the overlays leaked.
  EXPECT_NE(::access("/etc/hollin", F_OK), 0) << "the sandbox wrote the machine's /etc";
  std::ifstream hostProbe("/var/log/tarn/probe");
  EXPECT_FALSE(hostProbe.good()) << "the sandbox wrote the machine's /var";

  auto st = sb.Lstat("/etc/hollin");
  ASSERT_TRUE(st.has_value());
  // The mask keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  EXPECT_TRUE(sb.Remove("/etc/hollin"));
  EXPECT_FALSE(sb.Exists("/etc/hollin"));
  EXPECT_FALSE(sb.TryReadFile("/etc/hollin").has_value());
}

TEST_F(SandboxHarnessTest, EachSandboxHasItsOwnFilesAndAnEmptyTmp) {
  Sandbox a(NoRuntarn()), b(NoRuntarn());
  ASSERT_TRUE(a.Ok() && b.Ok());
  ASSERT_TRUE(a.WriteFile("/opt/dravocore/x", "a"));
  EXPECT_FALSE(b.Exists("/opt/dravocore/x"));
  RunResult r = Shell(a, "ls -A /tmp");
  EXPECT_EQ(r.exitCode, 0);
  // ls -A also lists hidden entries, so empty output means /tmp is a fresh tmpfs with nothing in
  // it.
  EXPECT_EQ(r.stdoutText, "");
}

TEST_F(SandboxHarnessTest, AbsoluteLinksResolveInsideTheSandbox) {
  Sandbox sb(NoRuntarn());
  ASSERT_TRUE(sb.WriteFile("/var/lib/tarn/real", "inside"));
  ASSERT_TRUE(sb.Symlink("/var/lib/tarn/real", "/etc/abs"));
  // ReadFile resolves the absolute target inside the sandbox; through HostPath the same link would
  // point at the machine's /var.
  EXPECT_EQ(sb.ReadFile("/etc/abs"), "inside");
  auto st = sb.Lstat("/etc/abs");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

TEST_F(SandboxHarnessTest, EnvironmentIsExactlyWhatTheTestGives) {
  Sandbox sb(NoRuntarn());
  sb.SetEnv("ORVANE_STAGE", "development");
  StartOptions o;
  // An empty value is still set, so the expected output contains the line "HTTPS_PROXY=".
  o.env["HTTPS_PROXY"] = "";
  // The grep drops variables the shell adds itself and sanitizer settings; sort fixes the order so
  // the exact expected text can be compared.
  RunResult r = Shell(sb, "env | grep -v -e ^PWD= -e ^SHLVL= -e ^_= -e SAN_OPTIONS= | sort", o);
  EXPECT_EQ(r.stdoutText,
            "HTTPS_PROXY=\nORVANE_STAGE=development\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST_F(SandboxHarnessTest, JournalStreamNamesTheCapturedStandardError) {
  Sandbox sb(NoRuntarn());
  StartOptions o;
  o.journalStderr = true;
  RunResult r = Shell(sb, "echo \"$JOURNAL_STREAM\"; stat -L -c %d:%i /proc/self/fd/2 /proc/self/fd/1", o);
  std::vector<std::string> lines;
  std::istringstream in(r.stdoutText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.stdoutText << r.stderrText;
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0], lines[2]);
  // A later run without journalStderr must not carry the variable over.
  EXPECT_EQ(Shell(sb, "echo \"${JOURNAL_STREAM-unset}\"").stdoutText, "unset\n");
}

TEST_F(SandboxHarnessTest, RunsAsAnotherUser) {
  Sandbox sb(NoRuntarn());
  StartOptions o;
  o.user = Nobody();
  RunResult r = Shell(sb, "id -u; id -G", o);
  // id -G lists every group, so a single gid proves that no supplementary groups were kept.
  EXPECT_EQ(r.stdoutText, fmt::format("{}\n{}\n", o.user->uid, o.user->gid));
}

TEST_F(SandboxHarnessTest, StreamsStatusAndSignalsReachTheTest) {
  Sandbox sb(NoRuntarn());
  // The trap turns SIGTERM into writing "bye" and exiting 7; the short sleeps let the trap run
  // quickly once the signal arrives.
  Process p = sb.Spawn({"/bin/sh", "-c", "trap 'echo bye; exit 7' TERM; echo ready >&2; while :; do sleep 0.05; done"});
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("ready", 10s));
  EXPECT_FALSE(p.Ended());
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(10s);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.stdoutText, "bye\n");
  EXPECT_EQ(r.stderrText, "ready\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(p.Signal(SIGTERM)) << "a reaped program cannot be signalled";
}

TEST_F(SandboxHarnessTest, WaitsForTextInASandboxFile) {
  Sandbox sb(NoRuntarn());
  // The 0.2s delay makes the log line appear after waiting has begun; exec sleep keeps the same
  // pid running until it is killed.
  Process p = sb.Spawn({"/bin/sh", "-c", "sleep 0.2; mkdir -p /var/log/tarn; echo 'msg=\"runtarn starts\"' >> /var/log/tarn/runtarn.log; exec sleep 30"});
  EXPECT_TRUE(p.WaitForLog("runtarn starts", 10s));
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait(10s).termSignal, SIGKILL);
}

TEST_F(SandboxHarnessTest, WaitingStopsWhenTheProgramEnds) {
  Sandbox sb(NoRuntarn());
  Process p = sb.Spawn({"/bin/true"});
  auto start = std::chrono::steady_clock::now();
  // /bin/true ends at once, so WaitForLog must give up with "the program ended" instead of waiting
  // the full 60s.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(p.WaitForLog("never", 60s)), "the program ended");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(SandboxHarnessTest, AProgramThatOverrunsIsKilled) {
  Sandbox sb(NoRuntarn());
  Process p = sb.Spawn({"/bin/sleep", "60"});
  RunResult r;
  // The 100ms deadline passes while sleep still runs, so Wait kills it with SIGKILL and marks the
  // result timedOut.
  EXPECT_NONFATAL_FAILURE(r = p.Wait(100ms), "did not end within");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);

  StartOptions o;
  o.hardTimeout = 100ms;
  Process q = sb.Spawn({"/bin/sleep", "60"}, o);
  // The 100ms hard timeout ends the run long before the 30s Wait would.
  EXPECT_NONFATAL_FAILURE(r = q.Wait(30s), "hard timeout");
  EXPECT_TRUE(r.timedOut);
}

TEST_F(SandboxHarnessTest, AFailedStartIsReported) {
  Sandbox sb(NoRuntarn());
  Process p;
  EXPECT_NONFATAL_FAILURE(p = sb.Spawn({"/no/such/program"}), "execve");
  EXPECT_FALSE(p.Started());
}

TEST_F(SandboxHarnessTest, ProgramsLeftBehindEndWithTheSandbox) {
  pid_t straggler = -1;
  {
    Sandbox sb(NoRuntarn());
    // The background sleep has its streams redirected so the shell can exit; $! prints its pid.
    RunResult r = Shell(sb, "sleep 1000 >/dev/null 2>&1 & echo $!");
    straggler = std::stoi(r.stdoutText);
    ASSERT_EQ(::kill(straggler, 0), 0);
  }
  // Once the sandbox is gone the straggler must either have no /proc entry, making the read fail,
  // or be a zombie ("Z", the third field) awaiting its reaper.
  std::ifstream stat(fmt::format("/proc/{}/stat", straggler));
  std::string pid, comm, state;
  if (stat >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z") << "the straggler " << straggler << " still runs";
  }
}

TEST_F(SandboxHarnessTest, TheNetworkIsPrivateWithADefaultRouteOverLoopback) {
  Sandbox sb(NoRuntarn());
  // connect on a UDP socket sends nothing but picks a route and a source address, which
  // getsockname then reports.
  std::string source = sb.RunInNetwork([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    std::string out = "connect failed";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      char text[INET_ADDRSTRLEN];
      out = ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    ::close(fd);
    return out;
  });
  EXPECT_EQ(source, kOutboundAddress);

  SandboxOptions noRoute = NoRuntarn();
  noRoute.defaultRoute = false;
  Sandbox offline(noRoute);
  // Without the default route an off-link address has no route, so connect fails with ENETUNREACH.
  int err = offline.RunInNetwork([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
  });
  EXPECT_EQ(err, ENETUNREACH);
}

TEST_F(SandboxHarnessTest, ATestServerListensInsideTheSandbox) {
  Sandbox sb(NoRuntarn());
  orvane::sys::Fd listener = sb.ListenTcp(443);
  ASSERT_TRUE(listener.valid());
  // bash opens a TCP connection for a redirection to /dev/tcp/host/port; the test accepts it on
  // its own thread.
  Process p = sb.Spawn({"/bin/bash", "-c", "echo hello > /dev/tcp/127.0.0.1/443"});
  orvane::sys::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  char buf[16] = {};
  // Reading at most 15 bytes leaves the final zero in place for EXPECT_STREQ.
  ASSERT_GT(::read(conn.get(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "hello\n");
  EXPECT_EQ(p.Wait(10s).exitCode, 0);
}

TEST_F(SandboxHarnessTest, UptimeCanBeSetPerRun) {
  if (!HaveTimeNamespaces()) GTEST_SKIP() << "this kernel has no time namespaces";
  Sandbox sb(NoRuntarn());
  for (long want : {10L, 100000L}) {
    StartOptions o;
    o.uptime = std::chrono::seconds(want);
    // /proc/uptime starts with seconds and a fraction; cut keeps only the whole seconds.
    RunResult r = Shell(sb, "cut -d. -f1 /proc/uptime", o);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    long got = std::stol(r.stdoutText);
    EXPECT_GE(got, want);
    // The 30s margin allows for the time spent starting the shell.
    EXPECT_LT(got, want + 30);
  }
}

}  // namespace
}  // namespace tarn::testing
