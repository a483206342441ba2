/*
 * The test binary is also the program it starts: when PROC_TEST_CHILD is set, main runs the named
 * behaviour from RunChild instead of the tests, and SelfAs builds SpawnOptions that re-run this
 * executable with that variable in a fresh copy of our environment. Children report what they
 * observe on standard output, which RunCapturing or ReadBounded read from a pipe, and every wait
 * is bounded by Within so a child that never ends fails a test instead of hanging it. ChildTest
 * runs each test in four rows: watched by a pidfd or by the fallback reaper thread, each with and
 * without a parent-death signal. The parent-death tests put a middle "maker" process between the
 * test and the child they examine, and watch that child through /proc and pidfds.
 */
#include "orvane-common/proc/proc.h"
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/proc/proc_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"

// Read by EnvWith, which copies our whole environment into a child's.
extern char** environ;

namespace orvane::proc {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsCanceledError;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Its presence switches main into child mode; its value picks the behaviour in RunChild.
constexpr char kBehaviourVar[] = "PROC_TEST_CHILD";

// ---- The test binary re-run as a child -------------------------------------

void HandleNothing(int) {}

// A file that cannot be opened reads as an empty string, which callers treat like "nothing there
// yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SigBlk and SigIgn lines of our own status: what an exec'd program starts with.
int PrintSignalState() {
  std::string status = ReadFile("/proc/self/status");
  std::string out;
  size_t pos = 0;
  // The last line may lack a newline: find then gives npos, substr takes the rest, and the loop
  // stops after it.
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    std::string line = status.substr(pos, end - pos);
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out += line + "\n";
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // The exit code doubles as the write result: 0 only when every byte went out.
  return sys::WriteAll(1, out) ? 0 : 1;
}

// Stops at end of stream or at the first read error, returning what it has; it only returns once
// every writer has closed, so callers drop their own write end first.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = sys::ReadSome(fd, buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Descriptors above the standard streams open without close-on-exec.
std::string InheritableFds() {
  std::string out;
  // Only descriptors 3 to 1023 are checked; F_GETFD fails on a closed one.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out += " " + std::to_string(fd);
  }
  return out;
}

int PrintOpenFds() {
  std::string out;
  // All three standard streams open print "012"; each inheritable descriptor then adds " N", so
  // "012" alone means nothing extra leaked.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) out += std::to_string(fd);
  }
  return sys::WriteAll(1, out + InheritableFds()) ? 0 : 1;
}

// Writes until a write fails; a child that still has SIGPIPE ignored ends here.
int WriteForever() {
  std::string chunk(4096, 'x');
  // With SIGPIPE at its default the first write after the reader closes kills the process, so 42
  // (exit status 42) only appears while SIGPIPE is ignored.
  while (sys::WriteAll(1, chunk)) {
  }
  return 42;
}

// Blocks SIGTERM, ignores SIGPIPE and handles SIGUSR1, the way the launcher does.
void MakeSignalStateHostile() {
  // Each piece needs a different reset in Spawn: a blocked mask and an ignored signal survive
  // exec, while a handler only matters before the exec.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGUSR1, HandleNothing);
}

std::string SelfExe() {
  char buf[4096];
  // readlink does not terminate the buffer, so the length it returns is used; a failure yields an
  // empty path, on which Spawn fails.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> EnvWith(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any entry starting with PROC_TEST_CHILD is dropped so a child that spawns its own child
    // passes on only the new behaviour; PROC_TEST_FIFO and PROC_TEST_MARKER pass through
    // untouched.
    if (!std::string_view(*e).starts_with(kBehaviourVar)) env.emplace_back(*e);
  }
  env.push_back(entry);
  return env;
}

SpawnOptions SelfAs(const std::string& behaviour) {
  SpawnOptions o;
  o.path = SelfExe();
  // argv[0] is never examined: child mode is chosen from the environment alone.
  o.argv = {"proc_test"};
  o.env = EnvWith(std::string(kBehaviourVar) + "=" + behaviour);
  return o;
}

// Fails the exec, then proves the previous signal state came back.
int ExecMissingThenCheck() {
  MakeSignalStateHostile();
  // Each check returns its own code from 10 to 13, which the Exec test prints as the step that
  // failed.
  errs::Error e = Exec("/nonexistent/program", {"program"});
  if (!e || e.Errno() != ENOENT) return 10;
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // The mask is read back from this thread, the same one MakeSignalStateHostile blocked SIGTERM
  // on.
  if (sigismember(&mask, SIGTERM) != 1) return 11;
  struct sigaction pipe{}, usr1{};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  ::sigaction(SIGUSR1, nullptr, &usr1);
  if (pipe.sa_handler != SIG_IGN) return 12;
  if (usr1.sa_handler != HandleNothing) return 13;
  return 0;
}

int ExecIntoSignalState() {
  MakeSignalStateHostile();
  // On success this process becomes the "sigstate" behaviour and never returns here; 20 (error) or
  // 21 (no error) only appear if Exec came back.
  errs::Error e = Exec(SelfExe(), {"proc_test"}, EnvWith(std::string(kBehaviourVar) + "=sigstate"));
  return e ? 20 : 21;
}

constexpr char kFifoVar[] = "PROC_TEST_FIFO";
constexpr char kMarkerVar[] = "PROC_TEST_MARKER";
// The exit code that tells the parent-death test to skip rather than fail when no private mount
// namespace can be made.
constexpr int kNoPrivateMounts = 77;

// Copies standard input to standard output, then writes "E" to standard error.
int Relay() {
  // Reads to end of input before writing, so the caller must close its write end of the input
  // pipe; "E" follows the copy, so on a shared pipe the order is fixed, e.g. "helloE".
  std::string in = ReadAll(0);
  return sys::WriteAll(1, in) && sys::WriteAll(2, "E") ? 0 : 1;
}

// Says "ready <pid>" once SIGTERM is expected, then "SIGTERM" when it comes.
int AwaitTerm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // The pid lets the parent kill this process itself if the signal never comes.
  if (!sys::WriteAll(1, "ready " + std::to_string(::getpid()) + "\n")) return 1;
  int sig = 0;
  ::sigwait(&term, &sig);
  return sys::WriteAll(1, "SIGTERM\n") ? 0 : 1;
}

// Starts an AwaitTerm child with a parent-death signal on our own standard
// output, then waits to be killed.
int StartOrphanToBe() {
  SpawnOptions o = SelfAs("await-term");
  // The grandchild shares our standard output, the test's pipe, so its "ready" and "SIGTERM" lines
  // reach the test directly.
  o.stdoutFd = 1;
  o.parentDeathSignal = SIGTERM;
  auto child = Spawn(o);
  if (!child) return 2;
  // Detached so no reaping or kill-on-drop interferes; the main thread then pauses until killed,
  // and its end is what fires the grandchild's parent-death signal.
  child->Detach();
  for (;;) ::pause();
}

// Starts a "mark" child with a parent-death signal while /dev/null is a FIFO
// (in a private mount namespace), so that the child blocks opening its
// standard input until someone opens the FIFO for writing.
int StartChildBehindFifo() {
  const char* fifo = std::getenv(kFifoVar);
  if (fifo == nullptr) return 2;
  // The mount changes are made private before /dev/null is covered by the FIFO, so the bind mount
  // stays in this namespace; any failing step, e.g. without root, returns 77.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(fifo, "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
    return kNoPrivateMounts;
  }
  SpawnOptions o = SelfAs("mark");
  o.parentDeathSignal = SIGTERM;
  // The child's standard input is left at -1, so it opens /dev/null, now the FIFO, and blocks
  // there until a writer appears.
  auto child = Spawn(o);
  if (!child) return 3;
  // No bound here: when the test kills this process it never returns; otherwise it returns the
  // mark child's exit code, or 4 when the wait fails or the child ended by a signal.
  auto st = child->Wait(ctx::Context::Background());
  return st && Exited(*st) ? ExitCode(*st) : 4;
}

int Mark() {
  const char* marker = std::getenv(kMarkerVar);
  if (marker == nullptr) return 2;
  // The marker file's existence is the only evidence that the child ran past its start.
  sys::Fd f(::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  return f.valid() ? 0 : 1;
}

int RunChild(std::string_view b) {
  // getenv's string ends in a NUL, so the view's tail can go to atoi: "exit:255" exits with 255.
  if (b.starts_with("exit:")) return std::atoi(b.substr(5).data());
  if (b == "sleep") {
    // Nothing is handled, so any signal whose default is to terminate ends it, which the tests use
    // to choose how it dies.
    for (;;) ::pause();
  }
  if (b == "fds") return PrintOpenFds();
  if (b == "sigstate") return PrintSignalState();
  // "leader" when its group id equals its own pid.
  if (b == "pgrp") return sys::WriteAll(1, ::getpgrp() == ::getpid() ? "leader" : "member") ? 0 : 1;
  if (b == "spew") return WriteForever();
  if (b == "exec-missing") return ExecMissingThenCheck();
  if (b == "exec-sigstate") return ExecIntoSignalState();
  if (b == "relay") return Relay();
  if (b == "await-term") return AwaitTerm();
  if (b == "orphan-maker") return StartOrphanToBe();
  if (b == "behind-fifo") return StartChildBehindFifo();
  if (b == "mark") return Mark();
  // 99 marks an unknown behaviour name.
  return 99;
}

// ---- Helpers for the parent -------------------------------------------------

// A bound for every wait, so a child that never ends fails the test instead of hanging it.
ctx::Context Within(std::chrono::seconds limit) {
  // Only the context is kept from WithTimeout.
  return ctx::WithTimeout(ctx::Context::Background(), limit).ctx;
}

// Runs a child with its stdout on a pipe and returns (status, output).
std::pair<int, std::string> RunCapturing(SpawnOptions o) {
  auto p = sys::MakePipe();
  if (!p) return {-1, p.error().Text()};
  // The child gets the write end; our copy is closed right after Spawn so ReadAll sees end of
  // stream once the child closes its copy.
  o.stdoutFd = p->write.get();
  auto child = Spawn(o);
  if (!child) return {-1, child.error().Text()};
  p->write.Reset();
  // Output is drained before the wait, so a child that fills the pipe buffer cannot block the test
  // forever.
  std::string out = ReadAll(p->read.get());
  auto st = child->Wait(Within(20s));
  // -1 marks a failed start or wait; a failed start puts the error text where the output would be.
  return {st ? *st : -1, out};
}

// Restores the test thread's signal state after a test made it hostile.
class SignalStateGuard {
 public:
  // Saves exactly what MakeSignalStateHostile changes; the mask is per thread, so the guard must
  // live on the thread that turns hostile.
  SignalStateGuard() {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    ::sigaction(SIGPIPE, nullptr, &pipe_);
    ::sigaction(SIGUSR1, nullptr, &usr1_);
  }
  // Restores the saved state so later tests on this thread start from the usual signal state.
  ~SignalStateGuard() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGUSR1, &usr1_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction pipe_{}, usr1_{};
};

// ---- Both ways of starting and of watching a child -------------------------

struct Way {
  const char* name;
  bool fallback;     // watched by a reaper thread instead of a pidfd
  int deathSignal;  // non-zero: started by clone with a parent-death signal
};

class ChildTest : public ::testing::TestWithParam<Way> {
 protected:
  // Built from the row's fallback flag before the test body and kept until it ends.
  testing::ScopedKernelWithoutPidfd kernel_{GetParam().fallback};

  // `o` started the way this row starts children.
  static SpawnOptions Styled(SpawnOptions o) {
    // Only the parent-death signal differs between rows; every other option is left as the test
    // set it.
    o.parentDeathSignal = GetParam().deathSignal;
    return o;
  }
  static SpawnOptions Self(const std::string& behaviour) { return Styled(SelfAs(behaviour)); }
};

// Each row's name becomes the test-name suffix, e.g. ReportsHowTheChildEnded/FallbackDeathSignal.
INSTANTIATE_TEST_SUITE_P(Watch, ChildTest,
                         ::testing::Values(Way{"Pidfd", false, 0}, Way{"Fallback", true, 0},
                                           Way{"PidfdDeathSignal", false, SIGTERM},
                                           Way{"FallbackDeathSignal", true, SIGTERM}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_P(ChildTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string behaviour;
    int signal;  // sent after the start, 0 for none
    bool exited;
    int exitCode;
    int termSignal;
    std::string text;
  } cases[] = {
      {"exit:0", 0, true, 0, 0, "exit status 0"},
      {"exit:3", 0, true, 3, 0, "exit status 3"},
      {"exit:255", 0, true, 255, 0, "exit status 255"},
      {"sleep", SIGKILL, false, -1, SIGKILL, "signal: killed"},
      {"sleep", SIGINT, false, -1, SIGINT, "signal: interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour + " " + std::to_string(c.signal));
    auto child = Spawn(Self(c.behaviour));
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_GT(child->pid(), 0);
    if (c.signal != 0) {
      ASSERT_TRUE(child->Signal(c.signal));
    }
    auto st = child->Wait(Within(20s));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Exited(*st), c.exited);
    EXPECT_EQ(ExitCode(*st), c.exitCode);
    EXPECT_EQ(TermSignal(*st), c.termSignal);
    EXPECT_EQ(StatusText(*st), c.text);
    // status() must hold the same status once Wait has reaped the child.
    EXPECT_EQ(child->status(), *st);
  }
}

TEST_P(ChildTest, ChildStartsWithCleanSignalStateDespiteOurs) {
  SignalStateGuard guard;
  MakeSignalStateHostile();

  // The child must report both masks all zero although this thread blocks SIGTERM and ignores
  // SIGPIPE.
  auto [st, out] = RunCapturing(Self("sigstate"));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // SIGTERM reaches it although every thread here blocks it.
  auto sleeper = Spawn(Self("sleep"));
  ASSERT_TRUE(sleeper) << sleeper.error().Text();
  // The thread is made after the hostile state, so it too blocks SIGTERM; waiting there while this
  // thread signals uses the allowed concurrent Wait and Signal.
  auto waited = std::async(std::launch::async, [&] { return sleeper->Wait(Within(20s)); });
  ASSERT_TRUE(sleeper->Signal(SIGTERM));
  auto term = waited.get();
  ASSERT_TRUE(term) << term.error().Text();
  EXPECT_EQ(StatusText(*term), "signal: terminated");

  // Writing into a closed pipe kills it instead of failing quietly with EPIPE.
  auto p = sys::MakePipe();
  ASSERT_TRUE(p);
  SpawnOptions o = Self("spew");
  o.stdoutFd = p->write.get();
  auto spew = Spawn(o);
  ASSERT_TRUE(spew) << spew.error().Text();
  // With the read end gone the child's next write raises SIGPIPE; it holds the only other write
  // end, so closing ours changes nothing for it.
  p->read.Reset();
  p->write.Reset();
  auto pipe_st = spew->Wait(Within(20s));
  ASSERT_TRUE(pipe_st) << pipe_st.error().Text();
  // A child that kept SIGPIPE ignored would instead report exit status 42.
  EXPECT_EQ(StatusText(*pipe_st), "signal: broken pipe");
}

TEST_P(ChildTest, OnlyTheStandardStreamsAreInherited) {
  sys::Fd cloexec(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(cloexec.valid());
  auto extra = sys::MakePipe();
  ASSERT_TRUE(extra);
  // As a library opens its sockets, and as descriptors come from our own parent.
  sys::Fd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  // F_DUPFD gives the lowest free descriptor from 3 and leaves close-on-exec clear, like a
  // descriptor inherited from our own parent.
  sys::Fd low(::fcntl(inheritable.get(), F_DUPFD, 3));
  ASSERT_TRUE(low.valid());
  auto [st, out] = RunCapturing(Self("fds"));
  EXPECT_EQ(st, 0);
  // Neither the close-on-exec descriptor nor the inheritable ones may reach the child.
  EXPECT_EQ(out, "012");
}

TEST_P(ChildTest, SignalAfterExitSaysAlreadyFinished) {
  auto child = Spawn(Self("exit:0"));
  ASSERT_TRUE(child) << child.error().Text();
  // Exited but not yet reaped: nothing can reach it any more.
  pollfd p{child->WaitFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  auto early = child->Signal(SIGTERM);
  ASSERT_FALSE(early);
  EXPECT_THAT(early, HasError(IsError(ProcessFinished())));

  ASSERT_TRUE(child->Wait(Within(20s)));
  auto late = child->Signal(SIGKILL);
  ASSERT_FALSE(late);
  EXPECT_THAT(late, HasError(IsError(ProcessFinished())));
  EXPECT_EQ(late.error().Text(), "process already finished");
  // Waiting again gives the same status instead of an error.
  auto again = child->Wait(Within(20s));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_P(ChildTest, AGroupSignalReachesWhatTheLeaderLeftUntilTheLeaderIsReaped) {
  SpawnOptions o = Styled({});
  o.path = "sh";
  o.searchPath = true;
  // Without job control the backgrounded sleep stays in the shell's group; its output goes to
  // /dev/null so the pipe ends when the shell exits instead of after 30 seconds.
  o.argv = {"sh", "-c", "sleep 30 >/dev/null & echo $!"};
  o.newProcessGroup = true;
  auto p = sys::MakePipe();
  ASSERT_TRUE(p);
  o.stdoutFd = p->write.get();
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().Text();
  p->write.Reset();
  const pid_t left = std::atoi(ReadAll(p->read.get()).c_str());
  ASSERT_GT(left, 0);
  // A pidfd shows when the left-behind sleep ends without reaping it, since it is not our child.
  sys::Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, left, 0)));
  ASSERT_TRUE(watch.valid());

  // The leader has exited and waits to be reaped: its group is still ours to signal.
  pollfd exited{child->WaitFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 20000), 1);
  EXPECT_THAT(child->Signal(SIGKILL), HasError(IsError(ProcessFinished())));
  ASSERT_TRUE(child->SignalGroup(SIGKILL));
  pollfd gone{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 20000), 1) << "the group signal missed what the leader left";

  ASSERT_TRUE(child->Wait(Within(20s)));
  // After reaping, the group id could belong to someone else, so the call is refused.
  EXPECT_THAT(child->SignalGroup(SIGKILL), HasError(IsError(ProcessFinished())));

  auto member = Spawn(Self("exit:0"));
  ASSERT_TRUE(member) << member.error().Text();
  // Without newProcessGroup the child leads no group and SignalGroup refuses with its own error.
  auto refused = member->SignalGroup(SIGTERM);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "signal group: the process leads no group");
  ASSERT_TRUE(member->Wait(Within(20s)));
}

TEST_P(ChildTest, EndedContextStopsTheWaitButNotTheChild) {
  auto child = Spawn(Self("sleep"));
  ASSERT_TRUE(child) << child.error().Text();

  // A 50 ms deadline ends the wait while the sleeping child is still running.
  auto dl = child->Wait(ctx::WithTimeout(ctx::Context::Background(), 50ms).ctx);
  ASSERT_FALSE(dl);
  EXPECT_TRUE(errs::IsDeadlineExceeded(dl.error()));

  auto cancelled = ctx::WithCancel(ctx::Context::Background());
  auto waited = std::async(std::launch::async, [&] { return child->Wait(cancelled.ctx); });
  // The cancel may land before or after Wait starts; either way the result must be the canceled
  // error.
  cancelled.cancel();
  auto r = waited.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsCanceledError()));

  // An empty optional shows the child still runs and was not reaped by the ended waits.
  auto still = child->TryReap();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(child->Signal(SIGKILL));
  auto st = child->Wait(Within(20s));
  ASSERT_TRUE(st);
  EXPECT_EQ(TermSignal(*st), SIGKILL);
}

TEST_P(ChildTest, StartOptions) {
  SpawnOptions group = Self("pgrp");
  group.newProcessGroup = true;
  EXPECT_EQ(RunCapturing(group), std::make_pair(0, std::string("leader")));
  EXPECT_EQ(RunCapturing(Self("pgrp")), std::make_pair(0, std::string("member")));

  SpawnOptions env = Styled({});
  env.path = "sh";
  // The child's environment has only ONLY, yet "sh" is found because the search uses our own PATH.
  env.searchPath = true;
  env.argv = {"sh", "-c", "printf %s \"$ONLY\""};
  env.env = std::vector<std::string>{"ONLY=this"};
  EXPECT_EQ(RunCapturing(env), std::make_pair(0, std::string("this")));

  // Without an environment of its own the child inherits ours.
  ASSERT_EQ(::setenv("PROC_TEST_INHERITED", "yes", 1), 0);
  // Without an environment of its own the child sees our current one, including the variable set
  // just above.
  env.env.reset();
  env.argv = {"sh", "-c", "printf %s \"$PROC_TEST_INHERITED\""};
  EXPECT_EQ(RunCapturing(env), std::make_pair(0, std::string("yes")));
  ::unsetenv("PROC_TEST_INHERITED");
}

TEST_P(ChildTest, StartFailuresAreReportedBySpawn) {
  std::string dir = ::testing::TempDir() + "proc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string plain = dir + "/plain";
  sys::Fd f(::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f.valid());
  // A script with a valid interpreter line but mode 0644, so the exec fails for lack of
  // permission, not for format.
  ASSERT_TRUE(sys::WriteAll(f.get(), "#!/bin/sh\nexit 0\n"));
  f.Reset();

  struct Case {
    std::string path;
    bool search;
    int err;
    std::string text;
  } cases[] = {
      {dir + "/missing", false, ENOENT, "fork/exec " + dir + "/missing: no such file or directory"},
      {plain, false, EACCES, "fork/exec " + plain + ": permission denied"},
      {"no-such-program-here", true, ENOENT,
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SpawnOptions o = Styled({});
    o.path = c.path;
    o.searchPath = c.search;
    o.argv = {c.path};
    auto child = Spawn(o);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Errno(), c.err);
    EXPECT_EQ(child.error().Text(), c.text);
  }
  ::unlink(plain.c_str());
  ::rmdir(dir.c_str());
}

// A program started through an open directory is the one in that directory even
// after its name has been taken over, and a script finds its own files through
// "$0" relative to the working directory it gets.
TEST_P(ChildTest, ARelativeProgramRunsFromTheGivenDirectory) {
  std::string base = ::testing::TempDir() + "proc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const std::string pkg = base + "/pkg", moved = base + "/moved";
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    return ::chmod(path.c_str(), mode) == 0;
  };
  ASSERT_EQ(::mkdir(pkg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((pkg + "/helpers").c_str(), 0700), 0);
  ASSERT_TRUE(write(pkg + "/VERSION", "1.2.3", 0644));
  // The script prints its $0, the name of its physical working directory, and the VERSION found
  // relative to $0.
  ASSERT_TRUE(write(pkg + "/helpers/install",
                    "#!/bin/sh\nprintf '%s|%s|' \"$0\" \"$(basename \"$(pwd -P)\")\"\n"
                    "cat \"$(dirname \"$0\")/../VERSION\"\n",
                    0755));
  // The descriptor stays bound to the directory through the rename below, whatever later stands at
  // its old name.
  sys::Fd dir(::open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  // Someone else's program now stands at the old name.
  ASSERT_EQ(::rename(pkg.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(pkg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((pkg + "/helpers").c_str(), 0700), 0);
  ASSERT_TRUE(write(pkg + "/helpers/install", "#!/bin/sh\necho impostor\n", 0755));

  SpawnOptions o = Styled({});
  o.path = "helpers/install";
  o.argv = {o.path};
  o.dirFd = dir.get();
  // $0 stays "helpers/install", the working directory is the renamed "moved", and VERSION resolves
  // through it, so the impostor never runs.
  EXPECT_EQ(RunCapturing(o), std::make_pair(0, std::string("helpers/install|moved|1.2.3")));

  o.path = o.argv[0] = "helpers/missing";
  // A relative name that the given directory lacks fails in Spawn with ENOENT.
  auto missing = Spawn(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  std::filesystem::remove_all(base);
}

// A dropped handle must not leave its program running.
TEST_P(ChildTest, DroppedChildIsKilledDetachedChildLivesOn) {
  auto watch = [](pid_t pid) { return sys::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); };
  pid_t dropped_pid;
  sys::Fd dropped;
  {
    auto child = Spawn(Self("sleep"));
    ASSERT_TRUE(child) << child.error().Text();
    dropped_pid = child->pid();
    // The pidfd is taken while the handle still owns the child, and stays usable after the child
    // is reaped.
    dropped = watch(dropped_pid);
    ASSERT_TRUE(dropped.valid());
  }
  pollfd p{dropped.get(), POLLIN, 0};
  // Dropping the unreaped handle must have killed the child, making our pidfd readable.
  EXPECT_EQ(::poll(&p, 1, 20000), 1);

  auto child = Spawn(Self("sleep"));
  ASSERT_TRUE(child) << child.error().Text();
  sys::Fd detached = watch(child->pid());
  ASSERT_TRUE(detached.valid());
  child->Detach();
  // Detach leaves the handle empty.
  EXPECT_FALSE(child->valid());
  pollfd q{detached.get(), POLLIN, 0};
  // A timeout of 0 checks that the child is still running at this moment.
  EXPECT_EQ(::poll(&q, 1, 0), 0) << "a detached child keeps running";
  // The handle no longer offers Signal, so the kill goes through our own pidfd; the background
  // reaper collects the child.
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, detached.get(), SIGKILL, nullptr, 0), 0);
  EXPECT_EQ(::poll(&q, 1, 20000), 1);
}

TEST_P(ChildTest, StandardStreamsComeFromTheGivenDescriptors) {
  auto in = sys::MakePipe();
  auto out = sys::MakePipe();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(sys::WriteAll(in->write.get(), "hello"));
  // Closed before the start, so the relay child sees end of input right after "hello".
  in->write.Reset();
  SpawnOptions o = Self("relay");
  o.stdinFd = in->read.get();
  o.stdoutFd = out->write.get();
  o.stderrFd = out->write.get();
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().Text();
  // Both of the child's output streams use this one pipe; closing our copy lets ReadAll end when
  // the child exits.
  out->write.Reset();
  EXPECT_EQ(ReadAll(out->read.get()), "helloE");
  auto st = child->Wait(Within(20s));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
}

// ---- Parent-death signal ----------------------------------------------------

// Reads until the end of the stream or until `until` appears; gives up after `limit`.
std::string ReadBounded(int fd, std::string_view until, std::chrono::seconds limit) {
  ctx::Context c = Within(limit);
  std::string out;
  // An empty `until` reads to end of stream; bytes after `until` that came in the same read stay
  // in the result.
  while (until.empty() || out.find(until) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Ends the loop when ctx::Poll returns false, as when the time limit passes.
    if (!ctx::Poll(c, {&p, 1})) break;
    char buf[256];
    auto n = sys::ReadSome(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ParentDeathSignal, FollowsTheThreadThatStartedTheChild) {
  struct Case {
    const char* name;
    int deathSignal;
    int ended_by;  // without the signal the child lives on until we kill it
  } cases[] = {
      {"with a parent-death signal", SIGTERM, SIGTERM},
      {"without one", 0, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<errs::Result<Child>> child;
    // The starting thread ends at join, so a child with a parent-death signal gets it right away
    // while one without sleeps on.
    std::thread([&] {
      SpawnOptions o = SelfAs("sleep");
      o.parentDeathSignal = c.deathSignal;
      child.emplace(Spawn(o));
    }).join();
    ASSERT_TRUE(*child) << (*child).error().Text();
    if (c.ended_by == SIGKILL) {
      ASSERT_TRUE((*child)->Signal(SIGKILL));
    }
    auto st = (*child)->Wait(Within(20s));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(TermSignal(*st), c.ended_by) << StatusText(*st);
  }
}

TEST(ParentDeathSignal, ReachesTheChildOfAKilledProcess) {
  auto out = sys::MakePipe();
  ASSERT_TRUE(out);
  SpawnOptions o = SelfAs("orphan-maker");
  o.stdoutFd = out->write.get();
  auto maker = Spawn(o);
  ASSERT_TRUE(maker) << maker.error().Text();
  out->write.Reset();
  std::string ready = ReadBounded(out->read.get(), "\n", 20s);
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  // Offset 6 skips "ready ", leaving the orphan's pid for atoi.
  const pid_t orphan = std::atoi(ready.c_str() + 6);

  // Killing the maker ends the thread that spawned the orphan, which fires the orphan's SIGTERM.
  ASSERT_TRUE(maker->Signal(SIGKILL));
  ASSERT_TRUE(maker->Wait(Within(20s)));
  // The stream ends once the orphan, its last writer, has ended.
  std::string rest = ReadBounded(out->read.get(), "", 20s);
  // The first read may already hold text past the newline, so that tail is joined with the rest
  // before comparing.
  EXPECT_EQ(ready.substr(ready.find('\n') + 1) + rest, "SIGTERM\n");
  // No output means the orphan never reported, so it is killed here rather than left running.
  if (rest.empty()) ::kill(orphan, SIGKILL);
}

// The maker's child, once it is blocked in a system call; -1 when the maker ended first.
pid_t BlockedChildOf(Child& maker, long syscall_nr, std::chrono::seconds limit) {
  // Lists the children of the maker's main thread; atoi takes the first pid listed.
  const std::string children = "/proc/" + std::to_string(maker.pid()) + "/task/" +
                               std::to_string(maker.pid()) + "/children";
  // The number is followed by a space so that, say, 5 does not match a line starting with 57.
  const std::string want = std::to_string(syscall_nr) + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t pid = std::atoi(ReadFile(children).c_str());
    if (pid > 0 && ReadFile("/proc/" + std::to_string(pid) + "/syscall").starts_with(want)) return pid;
    // Nothing signals that a process has blocked: look again shortly, unless the maker ends.
    pollfd p{maker.WaitFd(), POLLIN, 0};
    // A 5 ms poll on the maker's WaitFd both paces the loop and returns -1 as soon as the maker
    // exits.
    if (::poll(&p, 1, 5) > 0) return -1;
  }
  return -1;
}

TEST(ParentDeathSignal, AChildWhoseParentDiedBeforeItWasSetDoesNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    const char* name;
    bool killParent;
    bool runs;
  } cases[] = {
      {"parent alive", false, true},
      {"parent killed first", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ::testing::TempDir() + "proc_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string fifo = dir + "/null", marker = dir + "/ran";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

    SpawnOptions o = SelfAs("behind-fifo");
    // SelfAs always fills env, so pushing is valid; EnvWith in the maker then passes both
    // variables on to the "mark" child.
    o.env->push_back(std::string(kFifoVar) + "=" + fifo);
    o.env->push_back(std::string(kMarkerVar) + "=" + marker);
    auto maker = Spawn(o);
    ASSERT_TRUE(maker) << maker.error().Text();
    // The child is between its start and its parent-death signal, opening its standard input.
    pid_t child = BlockedChildOf(*maker, SYS_openat, 20s);
    if (child < 0) {
      auto st = maker->Wait(Within(20s));
      // Exit code 77 from the maker means no private mount namespace, so the case is skipped.
      if (st && ExitCode(*st) == kNoPrivateMounts) GTEST_SKIP() << "no private mount namespace here";
      FAIL() << "the child never blocked on the FIFO; maker: " << (st ? StatusText(*st) : st.error().Text());
    }
    // Taken before the maker dies so the child can still be watched once it has another parent.
    sys::Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(watch.valid());
    if (c.killParent) {
      ASSERT_TRUE(maker->Signal(SIGKILL));
      ASSERT_TRUE(maker->Wait(Within(20s)));
    }
    // With O_NONBLOCK this open never waits; it fails instead when no reader is present, which the
    // assertion reports.
    sys::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer.valid()) << std::strerror(errno);
    pollfd p{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the child did not end";
    // With its parent alive the child gets past its input and creates the marker; with its parent
    // killed first it must end without doing so.
    EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, c.runs);
    if (!c.killParent) {
      // The maker waits for the mark child and exits with its code, 0 when the marker was created.
      auto st = maker->Wait(Within(20s));
      ASSERT_TRUE(st);
      EXPECT_EQ(*st, 0) << StatusText(*st);
    }
    ::unlink(marker.c_str());
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
  }
}

// The rule the launcher uses for its own executables, too: the owner-execute bit.
TEST(LookPath, FindsOnlyRegularFilesTheOwnerMayExecute) {
  std::string dir = ::testing::TempDir() + "proc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    const char* name;
    mode_t mode;  // 0: a directory
    bool found;
  } cases[] = {
      {"owner-only", 0700, true},
      {"owner-execute-only", 0100, true},
      {"group-and-others", 0611, false},
      {"not-executable", 0644, false},
      {"directory", 0, false},
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // The missing first directory must be skipped, so each lookup can only succeed in the temporary
  // one.
  ASSERT_EQ(::setenv("PATH", ("/nonexistent:" + dir).c_str(), 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    if (c.mode == 0) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      // fchmod sets the exact mode regardless of the umask applied to open's mode, so 0611 and
      // 0100 are what the file really gets.
      sys::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(f.valid());
      ASSERT_EQ(::fchmod(f.get(), c.mode), 0);
    }
    EXPECT_EQ(IsExecutableFile(path), c.found);
    auto found = LookPath(c.name);
    // 0100 is found although only the owner may execute it; 0611 is not, though group and others
    // may.
    EXPECT_EQ(static_cast<bool>(found), c.found);
    if (found) {
      EXPECT_EQ(*found, path);
    }
    c.mode == 0 ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  }
  // PATH is put back as it was, or removed if it was unset.
  if (old_path) {
    ::setenv("PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ::rmdir(dir.c_str());
}

// ---- Status helpers and overlay --------------------------------------------

TEST(StatusText, DescribesRawStatuses) {
  struct Case {
    int status;
    std::string text;
    int exitCode;
    bool core;
  } cases[] = {
      {0, "exit status 0", 0, false},
      {3 << 8, "exit status 3", 3, false},
      {SIGKILL, "signal: killed", -1, false},
      {SIGTERM, "signal: terminated", -1, false},
      {SIGHUP, "signal: hangup", -1, false},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)", -1, true},
      {40, "signal: signal 40", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusText(c.status), c.text);
    EXPECT_EQ(ExitCode(c.status), c.exitCode);
    EXPECT_EQ(CoreDumped(c.status), c.core);
    errs::Error e = StatusError(c.status);
    EXPECT_EQ(e.Text(), c.text);
    // StatusError must build an ExitStatusError whose exit code matches ExitCode of the same
    // status.
    ASSERT_NE(e.As<ExitStatusError>(), nullptr);
    EXPECT_EQ(e.As<ExitStatusError>()->exitCode(), c.exitCode);
  }
}

TEST(Exec, FailureRestoresSignalState) {
  auto [st, out] = RunCapturing(SelfAs("exec-missing"));
  // A non-zero result is the child's step code, 10 to 13 for a state that did not come back,
  // reported through ExitCode.
  EXPECT_EQ(st, 0) << "child reported step " << ExitCode(st);
}

TEST(Exec, NewImageStartsWithCleanSignalState) {
  auto [st, out] = RunCapturing(SelfAs("exec-sigstate"));
  EXPECT_EQ(st, 0);
  // The image that replaced the hostile child must start with both masks empty.
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace orvane::proc

int main(int argc, char** argv) {
  // Child mode returns before gtest is set up, so a child never parses test flags or runs tests;
  // the behaviour's result becomes its exit code.
  if (const char* b = std::getenv(orvane::proc::kBehaviourVar)) return orvane::proc::RunChild(b);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
