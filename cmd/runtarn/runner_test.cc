#include "cmd/runtarn/runner.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/runtarn/entry.h"
#include "cmd/runtarn/launcher.h"
#include "cmd/runtarn/statusfiles.h"
#include "cmd/runtarn/supervise_testing.h"
#include "internal/pkg/version/version.h"
#include "orvane-common/notify/notify_testing.h"
#include "orvane-common/proc/proc_testing.h"
#include "orvane-common/rotfile/rotfile.h"

extern char** environ;

namespace runtarn {

void PrintTo(RunResult r, std::ostream* os) {
  switch (r) {
    case RunResult::kStoppedCleanly: *os << "stopped cleanly"; return;
    case RunResult::kFailure: *os << "failure"; return;
    case RunResult::kOverlayFailed: *os << "overlay failed"; return;
    case RunResult::kNotStarted: *os << "not started"; return;
  }
  *os << "RunResult(" << static_cast<int>(r) << ")";
}

namespace supervisetest {
namespace {

constexpr RunResult kStopped = RunResult::kStoppedCleanly;
constexpr RunResult kFailure = RunResult::kFailure;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// The fake daemon: this binary started again by the runner, with GTEST_FILTER
// naming the test below and RUNTARN_FAKE naming what to do.

void record(const std::string& name, const std::string& data) {
  const char* dir = std::getenv(kFakeDir);
  if (dir != nullptr) writeFile(std::string(dir) + "/" + name, data);
}

std::string openDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    out += e->d_name;
    out += '\n';
  }
  ::closedir(d);
  return out;
}

std::string signalState() {
  std::string out;
  for (const std::string& line : splitLines(readFile("/proc/self/status"))) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out += line + "\n";
  }
  return out;
}

std::vector<std::string> ownArgs() {
  std::vector<std::string> out;
  std::string cmdline = readFile("/proc/self/cmdline");
  for (size_t i = 0; i < cmdline.size();) {
    size_t end = cmdline.find('\0', i);
    out.push_back(cmdline.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

void recordStart() {
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  std::vector<std::string> args = ownArgs();
  std::string argv;
  for (const std::string& a : args) argv += a + "\n";
  record("fds", openDescriptors());
  record("signals", signalState());
  record("env", env);
  record("argv", argv);
  record("stdin", fs::read_symlink("/proc/self/fd/0").string());
  record("cwd", fs::current_path().string());
  auto flag = std::find(args.begin(), args.end(), "--exit-status-file");
  if (flag != args.end() && flag + 1 != args.end()) {
    struct stat st{};
    record("exitstatus", ::stat((flag + 1)->c_str(), &st) == 0
                             ? "size=" + std::to_string(st.st_size)
                             : "missing");
  }
  record("pid", std::to_string(::getpid()));
}

void announceReady() {
  const char* dir = std::getenv(kFakeDir);
  if (dir == nullptr) return;
  orvane::sys::Fd fd(::open((std::string(dir) + "/ready").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) (void)orvane::sys::WriteAll(fd.get(), "1");
}

[[noreturn]] void waitForTerm(int code) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  announceReady();
  int sig = 0;
  ::sigwait(&set, &sig);
  std::_Exit(code);
}

[[noreturn]] void pauseForever() {
  announceReady();
  for (;;) ::pause();
}

// Writes `bytes` of 180-byte lines to `fd` as one stream.
void writeLines(int fd, size_t bytes) {
  std::string line(179, 'x');
  line += '\n';
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  while (bytes > 0) {
    size_t n = std::min(bytes, chunk.size());
    if (!orvane::sys::WriteAll(fd, std::string_view(chunk).substr(0, n))) std::_Exit(42);
    bytes -= n;
  }
}

// Leaves a process behind that holds our standard streams until someone opens
// and closes the release pipe (or kills it).
void leaveGrandchild() {
  const std::string release = std::string(std::getenv(kFakeDir)) + "/release";
  ::mkfifo(release.c_str(), 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    while (fd >= 0 && ::read(fd, &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  record("grandchild", std::to_string(pid));
}

[[noreturn]] void actOut(std::string_view behaviour) {
  recordStart();
  (void)orvane::sys::WriteAll(1, "fake daemon on stdout\n");
  (void)orvane::sys::WriteAll(2, "fake daemon on stderr\n");
  std::string_view name = behaviour.substr(0, behaviour.find(':'));
  int arg = behaviour.find(':') == std::string_view::npos
                ? 0
                : std::atoi(std::string(behaviour.substr(behaviour.find(':') + 1)).c_str());
  if (name == "exit") std::_Exit(arg);
  if (name == "term") waitForTerm(arg);
  if (name == "ignore") {
    ::signal(SIGTERM, SIG_IGN);
    pauseForever();
  }
  if (name == "default") pauseForever();
  if (name == "raise") {
    ::raise(arg);
    std::_Exit(99);
  }
  if (name == "stderr") {
    writeLines(2, static_cast<size_t>(arg) * 1024);
    std::_Exit(0);
  }
  if (name == "flood") {
    // Writes far more than a pipe holds, says so, and goes on writing.
    writeLines(2, 4 << 20);
    announceReady();
    for (;;) writeLines(2, 1 << 20);
  }
  if (name == "usr1") {
    // Writes a line to standard error on each SIGUSR1, until SIGTERM.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    announceReady();
    for (int sig = 0; ::sigwait(&set, &sig) == 0 && sig == SIGUSR1;) {
      (void)orvane::sys::WriteAll(2, "after SIGUSR1\n");
    }
    std::_Exit(0);
  }
  if (name == "epipe") {
    ::signal(SIGPIPE, SIG_IGN);
    std::_Exit(0);
  }
  if (name == "grandchild") {
    leaveGrandchild();
    announceReady();
    std::_Exit(0);
  }
  if (name == "term-grandchild") {
    leaveGrandchild();
    waitForTerm(0);
  }
  std::_Exit(98);
}

TEST(FakeDaemon, Behave) {
  const char* behaviour = std::getenv(kFakeBehaviour);
  if (behaviour == nullptr) GTEST_SKIP() << "only acts as a daemon when started by a runner test";
  actOut(behaviour);
}

// ---------------------------------------------------------------------------

bool childGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t recordedPid(const std::string& text) { return static_cast<pid_t>(std::atoi(text.c_str())); }

// Waits until `pid` has exited (a zombie counts), without sleeping in steps.
bool awaitExit(pid_t pid, std::chrono::milliseconds limit = 30s) {
  orvane::sys::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

class ExecutablesTest : public SuperviseTest {};

TEST_F(ExecutablesTest, LieInTheInternalBinDir) {
  Executable d = daemonExecutable();
  Executable s = superExecutable();
  EXPECT_EQ(d.path, binDir() + "/tarn");
  EXPECT_EQ(d.name, "tarn");
  EXPECT_EQ(s.path, binDir() + "/tarnsuper");
  EXPECT_EQ(s.name, "tarnsuper");
}

TEST_F(ExecutablesTest, CountOnlyRegularFilesWithOwnerExecute) {
  const std::string tarn = binDir() + "/tarn";
  const std::string target = root_ + "/target";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool want;
  } cases[] = {
      {"symbolic link to an executable", [] {}, true},
      {"regular file 0700", [&] { writeFile(tarn, "x"); fs::permissions(tarn, fs::perms(0700)); }, true},
      {"regular file 0100", [&] { writeFile(tarn, "x"); fs::permissions(tarn, fs::perms(0100)); }, true},
      {"regular file 0644", [&] { writeFile(tarn, "x"); fs::permissions(tarn, fs::perms(0644)); }, false},
      {"group and others may run it", [&] { writeFile(tarn, "x"); fs::permissions(tarn, fs::perms(0611)); }, false},
      {"directory", [&] { fs::create_directory(tarn); }, false},
      {"named pipe", [&] { ::mkfifo(tarn.c_str(), 0700); }, false},
      {"missing", [] {}, false},
      {"dangling link", [&] { fs::create_symlink(target, tarn); }, false},
      {"link to a directory", [&] { fs::create_directory(target); fs::create_symlink(target, tarn); }, false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(tarn, ec);
    fs::remove_all(target, ec);
    if (std::string_view(c.what) == "symbolic link to an executable") installFake("tarn");
    c.make();
    EXPECT_EQ(haveDaemonExecutable(), c.want) << c.what;
  }
  EXPECT_TRUE(haveSuperExecutable());
  fs::remove(binDir() + "/tarnsuper");
  EXPECT_FALSE(haveSuperExecutable());
}

// Runs of the daemon as a child, on the path chosen by usePidfdFallback().
class ChildRunFixture : public SuperviseTest {
 protected:
  // The path for kernels without pidfds instead of the pidfd one.
  void usePidfdFallback(bool fallback) { kernel_.emplace(fallback); }

  RunResult run(RunOptions opts = {}) {
    const Launcher l = launcher();
    return runBounded([&] { return l.runDaemon(opts); });
  }
  // The same without waiting for it, on a thread with SIGTERM blocked.
  std::future<RunResult> runAsync() {
    return std::async(std::launch::async, [l = launcher()] {
      LauncherSignals::blockTerm();
      return l.runDaemon({});
    });
  }

  // The standard error file made unusable. Standard output stays usable, as the
  // test framework of the fake daemon writes there before the daemon does anything.
  void breakStderrFile() { fs::create_directories(logDir() + "/tarnsuper.stderr/taken"); }

  LauncherSignals signals_;
  std::optional<orvane::proc::testing::ScopedKernelWithoutPidfd> kernel_;
};

std::string pathName(bool fallback) { return fallback ? "Fallback" : "Pidfd"; }

// Every case runs twice: with pidfds and on the path for kernels without them.
class ChildRunTest : public ChildRunFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ChildRunFixture::SetUp();
    usePidfdFallback(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Pidfd, ChildRunTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return pathName(p.param); });

struct Outcome {
  const char* name;
  const char* behaviour;
  bool stop;                        // cancel the root context once the daemon is ready
  std::chrono::seconds stopTimeout;
  bool brokenStderr;
  RunResult result;
  const char* msg;
  const char* key;                  // attribute of msg to check, if any
  const char* value;
  bool killed;                      // the watchdog sent SIGKILL
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

const Outcome kOutcomes[] = {
    {"ends by itself with 0", "exit:0", false, 20s, false, kFailure,
     "child exited gracefully, but unsolicited", nullptr, nullptr, false},
    {"ends by itself with 7", "exit:7", false, 20s, false, kFailure,
     "child exited with non-zero status", "exitStatus", "7", false},
    {"dies of a signal of its own", "raise:10", false, 20s, false, kFailure,
     "a signal terminated the child", "signal", "user defined signal 1", false},
    {"ends with 0 when stopped", "term:0", true, 20s, false, kStopped,
     "child exited gracefully", nullptr, nullptr, false},
    {"ends with 3 when stopped", "term:3", true, 20s, false, kFailure,
     "child exited with non-zero status", "exitStatus", "3", false},
    {"keeps the default SIGTERM action", "default", true, 20s, false, kFailure,
     "a signal terminated the child", "signal", "terminated", false},
    {"ignores SIGTERM", "ignore", true, 2s, false, kFailure,
     "a signal terminated the child", "signal", "killed", true},
    {"ignores SIGTERM with a stop timeout of 1s", "ignore", true, 1s, false, kFailure,
     "a signal terminated the child", "signal", "killed", true},
    // Neither blocked nor killed by a broken pipe while its output is dropped.
    {"keeps writing while its output cannot be saved", "flood", true, 20s, true, kFailure,
     "a signal terminated the child", "signal", "terminated", false},
    {"ends with 0 after its output could not be saved", "epipe", false, 20s, true, kFailure,
     "child failure", "error", nullptr, false},
    // A stream that could not be saved changes no other outcome.
    {"ends with 0 when stopped, output not saved", "term:0", true, 20s, true, kStopped,
     "child exited gracefully", nullptr, nullptr, false},
    {"ends by itself with 7, output not saved", "exit:7", false, 20s, true, kFailure,
     "child exited with non-zero status", "exitStatus", "7", false},
};

// One row of the outcome table on one of the two paths.
class OutcomeTest : public ChildRunFixture, public ::testing::WithParamInterface<std::tuple<Outcome, bool>> {
 protected:
  void SetUp() override {
    ChildRunFixture::SetUp();
    usePidfdFallback(std::get<1>(GetParam()));
  }
};

TEST_P(OutcomeTest, IsClassified) {
  const Outcome& c = std::get<0>(GetParam());
  behave(c.behaviour);
  deps_.stopTimeout = c.stopTimeout;
  if (c.brokenStderr) breakStderrFile();
  if (c.stop) stopWhenReady(readyPipe());

  EXPECT_EQ(run(), c.result);

  auto lines = log_->records(c.msg);
  ASSERT_EQ(lines.size(), 1u) << log_->text();
  if (c.key != nullptr) {
    auto v = attr(lines[0], c.key);
    ASSERT_TRUE(v) << lines[0];
    if (c.value != nullptr) {
      EXPECT_EQ(*v, c.value);
    }
  }
  auto started = log_->records("child started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(attr(started[0], "childName"), "tarnsuper");
  EXPECT_EQ(attr(started[0], "pid"), record("pid"));
  EXPECT_TRUE(childGone(recordedPid(record("pid"))));
  EXPECT_EQ(log_->has("sending SIGTERM to the child"), c.stop);
  EXPECT_EQ(log_->has("sending SIGKILL to the child"), c.killed);
  EXPECT_FALSE(log_->has("couldn't send signal to child"));
  EXPECT_FALSE(log_->has("couldn't send SIGKILL to child"));
}

// "ends with 0 when stopped, output not saved" on the pidfd path becomes
// EndsWith0WhenStoppedOutputNotSaved_Pidfd.
std::string outcomeTestName(const ::testing::TestParamInfo<std::tuple<Outcome, bool>>& p) {
  std::string name;
  bool upper = true;
  for (const char* c = std::get<0>(p.param).name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name + "_" + pathName(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Table, OutcomeTest,
                         ::testing::Combine(::testing::ValuesIn(kOutcomes), ::testing::Values(false, true)),
                         outcomeTestName);

TEST_P(ChildRunTest, StartsTarnsuperCleanWithVersionLastAndOutputCaptured) {
  ::setenv("RUNTARN_VERSION", "0.0.1+stale", 1);
  behave("exit:0");
  EXPECT_EQ(run(), kFailure);
  ::unsetenv("RUNTARN_VERSION");

  EXPECT_THAT(splitLines(record("argv")), ElementsAre(binDir() + "/tarnsuper"));
  auto env = splitLines(record("env"));
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "RUNTARN_VERSION=" + tarn::version::Get().String());
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("RUNTARN_VERSION="); }),
            1);
  EXPECT_THAT(splitLines(record("fds")), ElementsAre("0", "1", "2"));
  EXPECT_EQ(record("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(record("stdin"), "/dev/null");
  EXPECT_EQ(record("cwd"), fs::current_path().string());
  EXPECT_THAT(readFile(logDir() + "/tarnsuper.stdout"), HasSubstr("fake daemon on stdout\n"));
  EXPECT_EQ(readFile(logDir() + "/tarnsuper.stderr"), "fake daemon on stderr\n");
  EXPECT_FALSE(log_->has("no privilege separation"));
}

TEST_P(ChildRunTest, StartsTarnWithDaemonArgumentWithoutPrivilegeSeparation) {
  behave("exit:0");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({.overlay = false, .privilegeSeparation = false}), kFailure);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(splitLines(record("argv")), ElementsAre(binDir() + "/tarn", "daemon"));
  auto warn = log_->records("no privilege separation");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("level=WARN"));
  EXPECT_THAT(err, HasSubstr("Warning: no privilege separation\n"));
  EXPECT_EQ(readFile(logDir() + "/tarn.stderr"), "fake daemon on stderr\n");
  EXPECT_EQ(attr(log_->records("child started").at(0), "childName"), "tarn");
}

TEST_P(ChildRunTest, ReportsAStartThatFails) {
  fs::remove(binDir() + "/tarnsuper");
  EXPECT_EQ(run(), kFailure);
  auto lines = log_->records("couldn't start child");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(attr(lines[0], "childPath"), binDir() + "/tarnsuper");
  EXPECT_THAT(attr(lines[0], "error").value_or(""), HasSubstr("no such file or directory"));
  EXPECT_FALSE(log_->has("child started"));
}

TEST_P(ChildRunTest, StartsNothingOnceTheRootContextEnded) {
  behave("exit:0");
  cancelRoot();
  EXPECT_EQ(run(), kFailure);
  auto lines = log_->records("couldn't start child");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(attr(lines[0], "error"), "context canceled");
  EXPECT_FALSE(fs::exists(fakeDir() + "/pid"));
}

TEST_P(ChildRunTest, StopsAChildThatIsStillStarting) {
  behave("term:0");
  cancelOnRecord("child started");
  RunResult result = run();
  // The child either had its SIGTERM wait in place or still had the default action.
  if (result == kStopped) {
    EXPECT_TRUE(log_->has("child exited gracefully"));
  } else {
    EXPECT_EQ(result, kFailure);
    auto lines = log_->records("a signal terminated the child");
    ASSERT_EQ(lines.size(), 1u) << log_->text();
    EXPECT_EQ(attr(lines[0], "signal"), "terminated");
  }
  EXPECT_TRUE(log_->has("sending SIGTERM to the child"));
}

TEST_P(ChildRunTest, WaitsForADescendantHoldingTheOutput) {
  behave("grandchild");
  orvane::sys::Fd ready = readyPipe();
  auto fut = runAsync();
  ASSERT_TRUE(awaitReady(ready));
  // The child ends at once; the run must outlast it while its descendant lives.
  ASSERT_TRUE(awaitExit(recordedPid(record("pid"))));
  EXPECT_EQ(fut.wait_for(300ms), std::future_status::timeout);

  // Releasing the descendant closes the last copies of the streams.
  pid_t grandchild = recordedPid(record("grandchild"));
  orvane::sys::Fd release(::open((fakeDir() + "/release").c_str(), O_WRONLY | O_CLOEXEC));
  release.Reset();
  if (fut.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end after the descendant let go";
    std::abort();
  }
  EXPECT_EQ(fut.get(), kFailure);
  EXPECT_TRUE(log_->has("child exited gracefully, but unsolicited"));
  EXPECT_TRUE(awaitExit(grandchild));
}

TEST_P(ChildRunTest, GivesUpOnADescendantHoldingTheOutputAfterTheStopTimeout) {
  behave("term-grandchild");
  deps_.stopTimeout = 2s;
  stopWhenReady(readyPipe());
  EXPECT_EQ(run(), kStopped);
  EXPECT_TRUE(log_->has("child exited gracefully"));
  EXPECT_TRUE(log_->has("sending SIGKILL to the child"));
  pid_t grandchild = recordedPid(record("grandchild"));
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(awaitExit(grandchild));
}

TEST_P(ChildRunTest, ReportsLostOutputOnceAndWhatWasDroppedWhenWritingWorksAgain) {
  behave("usr1");
  breakStderrFile();
  orvane::sys::Fd ready = readyPipe();
  std::mutex mu;
  std::condition_variable logged;
  log_->onLine([&](const std::string&) {
    std::lock_guard lock(mu);
    logged.notify_all();
  });
  auto awaitRecord = [&](const char* msg) {
    std::unique_lock lock(mu);
    return logged.wait_for(lock, 30s, [&] { return log_->has(msg); });
  };
  ::testing::internal::CaptureStderr();
  auto fut = runAsync();

  ASSERT_TRUE(awaitReady(ready));
  // The first line on standard error had nowhere to go.
  EXPECT_TRUE(awaitRecord("couldn't write child output"));
  fs::remove_all(logDir() + "/tarnsuper.stderr");
  ::kill(recordedPid(record("pid")), SIGUSR1);
  EXPECT_TRUE(awaitRecord("child output dropped"));
  cancelRoot();
  if (fut.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end after the stop";
    std::abort();
  }
  EXPECT_EQ(fut.get(), kStopped);
  std::string err = ::testing::internal::GetCapturedStderr();
  log_->onLine(nullptr);

  auto lost = log_->records("couldn't write child output");
  ASSERT_EQ(lost.size(), 1u) << log_->text();
  EXPECT_THAT(lost[0], HasSubstr("level=WARN"));
  EXPECT_EQ(attr(lost[0], "stream"), "stderr");
  EXPECT_THAT(attr(lost[0], "error").value_or(""), HasSubstr(logDir() + "/tarnsuper.stderr"));
  auto dropped = log_->records("child output dropped");
  ASSERT_EQ(dropped.size(), 1u) << log_->text();
  EXPECT_EQ(attr(dropped[0], "stream"), "stderr");
  EXPECT_EQ(attr(dropped[0], "bytes"), std::to_string(std::string_view("fake daemon on stderr\n").size()));
  EXPECT_EQ(readFile(logDir() + "/tarnsuper.stderr"), "after SIGUSR1\n");
  EXPECT_THAT(err, HasSubstr("Warning: couldn't write child output\n"));
  EXPECT_THAT(err, HasSubstr("Warning: child output dropped\n"));
  EXPECT_TRUE(log_->has("child exited gracefully"));
}

TEST_P(ChildRunTest, RotatesLargeOutputKeepingTwoBackups) {
  behave("stderr:3584");  // 3.5 MiB
  EXPECT_EQ(run(), kFailure);
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(logDir())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("tarnsuper-") && n.find(".stderr") != std::string::npos) backups.push_back(n);
  }
  EXPECT_GE(backups.size(), 1u);
  EXPECT_LE(fs::file_size(logDir() + "/tarnsuper.stderr"), size_t{1} << 20);
  // Tidying runs in the background; a later writer finishes what Close left over.
  orvane::rotfile::Writer tidy({.fileName = logDir() + "/tarnsuper.stderr", .maxSize = 1 << 20,
                                .backups = 2, .compress = true});
  ASSERT_TRUE(tidy.Write("x"));
  ASSERT_TRUE(tidy.WaitIdle(30s));
  backups.clear();
  for (const auto& e : fs::directory_iterator(logDir())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("tarnsuper-") && n.find(".stderr") != std::string::npos) backups.push_back(n);
  }
  EXPECT_LE(backups.size(), 2u);
  for (const std::string& b : backups) EXPECT_TRUE(b.ends_with(".gz")) << b;
}

// The manager's socket is the launcher's alone; the child gets everything else.
TEST_P(ChildRunTest, TellsTheManagerTheChildsPidAndKeepsItsSocketFromTheChild) {
  orvane::notify::testing::Receiver manager = listenAsManager();
  ::setenv("NOTIFY_SOCKET", manager.value().c_str(), 1);
  behave("exit:0");
  std::vector<std::string> want;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) want.emplace_back(*e);
  }
  want.push_back("RUNTARN_VERSION=" + tarn::version::Get().String());
  EXPECT_EQ(run(), kFailure);
  ::unsetenv("NOTIFY_SOCKET");

  EXPECT_EQ(splitLines(record("env")), want);
  EXPECT_THAT(manager.Drain(), ElementsAre("STATUS=running tarnsuper (pid " + record("pid") + ")"));
}

// A SIGTERM while the child is being started: the manager hears of the stop,
// and the child's status must not follow and stand for the whole stop. The
// signal task's real SIGTERM needs a process of its own, so the run happens in
// a forked copy; the signal arrives from inside the "child started" record,
// and the copy waits there until the manager has the stop.
TEST_P(ChildRunTest, NothingIsToldAfterAStopDuringTheChildsStart) {
  orvane::notify::testing::Receiver manager = listenAsManager();
  behave("term:0");
  const std::string told = fakeDir() + "/told";
  pid_t pid = ::fork();
  if (pid == 0) {
    LauncherSignals::blockTerm();
    std::vector<std::string> seen;
    // Its own logger: the hook runs while the launcher's holds its lock.
    auto task = SignalTask::Start(root, cancelRoot, orvane::slog::NewTextLogger(std::make_shared<LogCapture>(),
                                                                                orvane::slog::kDebug),
                                  *deps_.notifier, 20s);
    if (!task) std::_Exit(1);
    log_->onLine([&](const std::string& line) {
      if (line.find("msg=\"child started\"") == std::string::npos) return;
      ::kill(::getpid(), SIGTERM);
      while (auto m = manager.Next(10s)) {
        seen.push_back(*m);
        if (m->starts_with("STOPPING=1")) break;
      }
    });
    const RunResult result = launcher().runDaemon({});
    for (const std::string& m : manager.Drain()) seen.push_back(m);
    std::string text;
    for (const std::string& m : seen) text += m + "|";
    writeFile(told, text);
    std::_Exit(100 + static_cast<int>(result));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Whether the child had its SIGTERM wait in place yet does not matter here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_GE(WEXITSTATUS(status), 100) << "the copy broke down before the run";
  EXPECT_EQ(readFile(told), "STATUS=stopping|STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000|");
  EXPECT_THAT(manager.Drain(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Overlay: the image is replaced, so each run happens in a forked copy of us.

class OverlayTest : public SuperviseTest {
 protected:
  // Forks, runs the overlay in the copy and gives the copy's wait status; a
  // copy whose runner returned ends with 100 + the result. With `beforeRun`
  // the copy runs the launcher's signal task, which the runner gets, keeps
  // logging to log_, and calls `beforeRun` just before the runner.
  int overlayInFork(RunOptions opts, const std::function<void()>& beforeRun = nullptr) {
    opts.overlay = true;
    pid_t pid = ::fork();
    if (pid == 0) {
      LauncherSignals signals;
      LauncherSignals::blockTerm();
      std::unique_ptr<SignalTask> task;
      if (beforeRun) {
        auto started = SignalTask::Start(root, cancelRoot, logger(), *deps_.notifier, 20s);
        if (!started) std::_Exit(1);
        task = std::move(*started);
        beforeRun();
      } else {
        auto log = std::make_shared<orvane::rotfile::Writer>(
            orvane::rotfile::Options{.fileName = root_ + "/runtarn.log"});
        deps_.logger = orvane::slog::NewTextLogger(log, orvane::slog::kDebug);
        deps_.logCloser = withLogCloser_ ? log : nullptr;
      }
      std::_Exit(100 + static_cast<int>(launcher().runDaemon(opts, task.get())));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    forked_ = pid;
    return status;
  }

  bool withLogCloser_ = true;
  pid_t forked_ = -1;
};

TEST_F(OverlayTest, BecomesTarnsuperWithTheExitStatusFile) {
  behave("exit:0");
  fs::create_directories(varDir());
  writeFile(varDir() + "/exit-status", "5");  // a stale status must not survive
  std::vector<std::string> ownEnv;
  for (char** e = environ; *e != nullptr; ++e) ownEnv.emplace_back(*e);

  int status = overlayInFork({});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_THAT(splitLines(record("argv")),
              ElementsAre("tarnsuper", "--exit-status-file", varDir() + "/exit-status"));
  EXPECT_EQ(record("pid"), std::to_string(forked_));
  EXPECT_EQ(record("exitstatus"), "size=0");
  EXPECT_EQ(splitLines(record("env")), ownEnv);
  EXPECT_THAT(splitLines(record("fds")), ElementsAre("0", "1", "2"));
  EXPECT_EQ(record("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  std::string log = readFile(root_ + "/runtarn.log");
  EXPECT_THAT(log, HasSubstr("msg=\"going to overlay the executable with child image\" childPath=" +
                             binDir() + "/tarnsuper pid=" + std::to_string(forked_)));
}

// The replaced image keeps our pid and is the unit's main process: it is told
// before, and keeps the socket's name.
TEST_F(OverlayTest, TellsTheManagerBeforeTheImageIsReplaced) {
  orvane::notify::testing::Receiver manager = listenAsManager();
  ::setenv("NOTIFY_SOCKET", manager.value().c_str(), 1);
  behave("exit:0");
  std::vector<std::string> ownEnv;
  for (char** e = environ; *e != nullptr; ++e) ownEnv.emplace_back(*e);
  const int status = overlayInFork({});
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(splitLines(record("env")), ownEnv);
  EXPECT_THAT(manager.Drain(), ElementsAre("STATUS=running tarnsuper (pid " + std::to_string(forked_) + ")"));
}

TEST_F(OverlayTest, BecomesTarnDaemonWithoutPrivilegeSeparationWhileLoggingToStderr) {
  behave("exit:0");
  withLogCloser_ = false;
  int status = overlayInFork({.overlay = true, .privilegeSeparation = false});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(splitLines(record("argv")),
              ElementsAre("tarn", "daemon", "--exit-status-file", varDir() + "/exit-status"));
  EXPECT_EQ(record("exitstatus"), "size=0");
}

// A SIGTERM that the signal task took before the overlay: nothing is run and
// nothing touched, and the loop ends as stopped.
TEST_F(OverlayTest, AStopTakenBeforeTheOverlayRunsNothing) {
  behave("exit:0");
  const int status = overlayInFork({}, [&] {
    ::kill(::getpid(), SIGTERM);
    (void)orvane::ctx::Poll(root, {}, 10s);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100 + static_cast<int>(RunResult::kNotStarted));
  EXPECT_FALSE(fs::exists(fakeDir() + "/pid")) << "the daemon ran";
  EXPECT_FALSE(fs::exists(varDir() + "/exit-status"));
}

bool sigtermPending() {
  sigset_t pending;
  ::sigpending(&pending);
  return sigismember(&pending, SIGTERM) == 1;
}

size_t threadCount() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A SIGTERM from the moment the overlay is announced: the signal task no
// longer takes it, so it is not lost; it ends the process before or right
// after the exec instead of leaving a daemon that never heard of the stop.
TEST_F(OverlayTest, ASigtermDuringTheOverlayIsNotLost) {
  behave("exit:0");
  const int status = overlayInFork({}, [&] {
    log_->onLine([](const std::string& line) {
      if (line.find("msg=\"going to overlay the executable with child image\"") == std::string::npos) return;
      ::kill(::getpid(), SIGTERM);
      // Until a task takes the signal, or none is left that could: then the
      // outcome does not hang on how fast the signal task wakes.
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (sigtermPending() && threadCount() > 1 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
    });
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "the stop was lost: wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(OverlayTest, ReportsAReplacementThatFailsAndKeepsLogging) {
  fs::remove(binDir() + "/tarnsuper");
  writeFile(binDir() + "/tarnsuper", "#!/bin/sh\nexit 0\n");
  fs::permissions(binDir() + "/tarnsuper", fs::perms(0644));
  auto log = std::make_shared<orvane::rotfile::Writer>(
      orvane::rotfile::Options{.fileName = root_ + "/runtarn.log"});
  deps_.logger = orvane::slog::NewTextLogger(log, orvane::slog::kDebug);
  deps_.logCloser = log;

  LauncherSignals signals;
  EXPECT_EQ(launcher().runDaemon({.overlay = true}), RunResult::kOverlayFailed);

  std::string text = readFile(root_ + "/runtarn.log");
  EXPECT_THAT(text, HasSubstr("going to overlay the executable with child image"));
  EXPECT_THAT(text, HasSubstr("msg=\"couldn't overlay the executable\" error="));
  EXPECT_THAT(text, HasSubstr("permission denied"));
  EXPECT_EQ(readFile(varDir() + "/exit-status"), "");
  // The image stayed ours and so did our signal state.
  struct sigaction pipe{};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);
  (void)log->Close();
}

}  // namespace
}  // namespace supervisetest
}  // namespace runtarn
