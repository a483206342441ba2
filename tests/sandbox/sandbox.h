// Runs real programs (above all the built runtarn) inside private mount and
// network namespaces, so tests can give them the fixed absolute paths they
// expect (/etc, /usr, /var, /opt, /home, /tmp) and a network of their own
// without touching the machine.
//
// A Sandbox keeps one small holder process alive that owns the namespaces.
// /etc, /usr, /var, /opt, /home, /root, /srv, /run, /mnt and /media are overlays whose
// writable layer lives in memory; /tmp is a fresh tmpfs. Files are read and
// written from the test through the holder's root, with absolute symbolic
// links resolved inside the sandbox. Every program started in it is a direct
// child of the test process with its standard streams captured.
//
// Typical use:
//   Sandbox sb;
//   sb.WriteFile("/usr/libexec/tarn/tarnsuper", script, 0755);
//   sb.SetEnv("ORVANE_STAGE", "development");
//   auto run = sb.Start({});
//   ASSERT_TRUE(run.WaitForLog("runtarn starts", 10s));
//   run.Signal(SIGTERM);
//   RunResult res = run.Wait(30s);
//   EXPECT_EQ(res.exitCode, 0);
//   std::string log = sb.ReadFile(kLogFile);
//
// Failures of the harness itself are reported as gtest failures at the
// caller's test; the functions then return empty values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"

namespace tarn::testing {

using Duration = std::chrono::steady_clock::duration;

// Where runtarn is installed inside every sandbox, and its usual files there.
inline constexpr std::string_view kRuntarnPath = "/usr/sbin/runtarn";
inline constexpr std::string_view kLogFile = "/var/log/tarn/runtarn.log";
inline constexpr std::string_view kRuntimeFile = "/var/lib/tarn/runtarn.json";
inline constexpr std::string_view kOverrideFile = "/usr/share/tarn/runtarn.yaml";
inline constexpr std::string_view kInternalBinDir = "/usr/libexec/tarn";
// The address the sandbox's loopback carries for its default route.
inline constexpr std::string_view kOutboundAddress = "198.51.100.7";

// Why sandboxes cannot run on this machine (not root, no namespaces), or an
// empty text when they can. Checked once per process.
const std::string& SandboxUnavailableReason();

// The built runtarn that Start() installs (RUNTARN_BINARY in the environment
// overrides the one fixed at build time).
std::string RuntarnBinary();

// A fixture that skips its tests, with the reason, where sandboxes cannot run.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// Skips the current test where sandboxes cannot run (for tests without the fixture).
#define TARN_SKIP_WITHOUT_SANDBOX()                                        \
  do {                                                                     \
    if (!::tarn::testing::SandboxUnavailableReason().empty())              \
      GTEST_SKIP() << ::tarn::testing::SandboxUnavailableReason();         \
  } while (0)

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The unprivileged user nobody (and group nogroup) of this machine.
Credentials Nobody();

struct StartOptions {
  // Variables for this run only, on top of the sandbox's (see Sandbox::SetEnv).
  std::map<std::string, std::string> env;
  // Run as this user with no supplementary groups instead of root.
  std::optional<Credentials> user;
  // The uptime the program sees (a boot-time clock in a new time namespace).
  // Start fails the test when the kernel has no time namespaces; check
  // HaveTimeNamespaces() first.
  std::optional<std::chrono::seconds> uptime;
  // The run is killed (SIGKILL) once this much time has passed, whatever the test does.
  Duration hardTimeout = std::chrono::seconds(120);
  // Name the captured standard error in JOURNAL_STREAM ("<device>:<inode>"), as
  // the journal does for a service whose output it reads.
  bool journalStderr = false;
};

// How a program ended, and everything it wrote on its standard streams.
struct RunResult {
  // The exit status, or -1 when the program did not exit by itself.
  int exitCode = -1;
  // The signal that ended it, or 0.
  int termSignal = 0;
  // The raw wait status.
  int waitStatus = 0;
  // True when the program was killed because a deadline passed.
  bool timedOut = false;
  std::string stdoutText;
  std::string stderrText;
};

// A program running in a sandbox. Move-only; destroying it kills and reaps
// a program that is still running.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // False when the start failed (the failure is already reported).
  bool Started() const;
  pid_t Pid() const;
  // Sends a signal; false once the program has been reaped or the send failed.
  bool Signal(int sig);

  // Waits until `text` occurs in a complete line (ended by a newline) of the
  // sandbox's runtarn log. False (and a reported failure) when the timeout
  // passes or the program ends first.
  bool WaitForLog(std::string_view text, Duration timeout);
  // The same for any file in the sandbox.
  bool WaitForFileText(std::string_view path, std::string_view text, Duration timeout);
  // The same for the program's standard error.
  bool WaitForStderr(std::string_view text, Duration timeout);
  // Waits until `done()` is true, re-checking when the program writes, the
  // program ends, and at short intervals. The program's end is the last check.
  bool WaitUntil(const std::function<bool()>& done, Duration timeout);

  // True once the program has ended (it is not reaped by this).
  bool Ended() const;
  // Waits for the end; after `timeout` the program is killed and the test fails.
  RunResult Wait(Duration timeout);
  // What the program has written so far.
  std::string StdoutSoFar() const;
  std::string StderrSoFar() const;

 private:
  friend class Sandbox;
  struct State;
  std::unique_ptr<State> s_;
};

struct SandboxOptions {
  // Give the network a default route over the loopback, with kOutboundAddress
  // as its source, so the outbound-address lookup works and no packet leaves.
  bool defaultRoute = true;
  // Copy the built runtarn to kRuntarnPath when the sandbox is made.
  bool installRuntarn = true;
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // False when the sandbox could not be made (the failure is already reported).
  bool Ok() const;

  // Files inside the sandbox, by their absolute paths there. Missing parent
  // directories are created with mode 0755. Modes are set exactly (no umask).
  bool WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
  bool MakeDir(std::string_view path, mode_t mode = 0755);
  bool Symlink(std::string_view target, std::string_view path);
  bool Chown(std::string_view path, uid_t uid, gid_t gid);
  // Removes a file or an empty directory; a missing one is fine.
  bool Remove(std::string_view path);
  bool Exists(std::string_view path);
  // The file's status without following a final symbolic link.
  std::optional<struct stat> Lstat(std::string_view path);
  // The file's contents; a missing file is a test failure and gives "".
  std::string ReadFile(std::string_view path);
  // The file's contents, or nothing when it cannot be read.
  std::optional<std::string> TryReadFile(std::string_view path);
  // The path under which the test process reaches a sandbox path directly
  // (through the holder's root). Absolute symbolic links inside the sandbox
  // do not resolve correctly through it: prefer the functions above.
  std::string HostPath(std::string_view path) const;

  // Environment of every later program started here (PATH is preset).
  void SetEnv(std::string_view key, std::string_view value);
  void UnsetEnv(std::string_view key);

  // Starts the installed runtarn with these arguments (argv[0] is kRuntarnPath).
  Process Start(std::vector<std::string> args, StartOptions options = {});
  // Starts any program of the sandbox; argv[0] is its absolute path.
  Process Spawn(std::vector<std::string> argv, StartOptions options = {});
  // Start(args) and Wait(timeout).
  RunResult Run(std::vector<std::string> args, Duration timeout = std::chrono::seconds(30),
                StartOptions options = {});

  // Runs `fn` on a thread that has entered the sandbox's network namespace and
  // returns its result. Sockets made there stay in the sandbox's network after
  // the thread ends, so a test can serve them from any thread.
  template <typename F>
  std::invoke_result_t<F> RunInNetwork(F&& fn);
  // A listening TCP socket inside the sandbox on 127.0.0.1:port (0: any port).
  orvane::sys::Fd ListenTcp(uint16_t port);

  // A descriptor of the sandbox's network namespace (for setns), or -1.
  int NetworkNamespaceFd() const;
  // The holder process that owns the namespaces.
  pid_t HolderPid() const;

 private:
  bool EnterNetwork(const std::function<void()>& fn);
  bool InstallRuntarn();

  struct State;
  std::unique_ptr<State> s_;
};

template <typename F>
std::invoke_result_t<F> Sandbox::RunInNetwork(F&& fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    EnterNetwork([&] { fn(); });
  } else {
    std::optional<R> result;
    EnterNetwork([&] { result.emplace(fn()); });
    if (!result) return R{};
    return std::move(*result);
  }
}

// True when the kernel offers time namespaces (StartOptions::uptime).
bool HaveTimeNamespaces();

}  // namespace tarn::testing
