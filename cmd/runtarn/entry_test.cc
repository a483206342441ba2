#include "cmd/runtarn/entry.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/runtarn/entry_testing.h"
#include "internal/pkg/env/env.h"
#include "orvane-common/notify/notify_testing.h"

namespace runtarn {
namespace {

namespace ctx = orvane::ctx;
namespace slog = orvane::slog;
using namespace std::chrono_literals;

TEST(RedactProxyCredentials, NeverShowsACredential) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://user:secret@proxy.example:8443/path?q=1", "https://user:xxxxx@proxy.example:8443/path?q=1"},
      {"http://user:p%40ss@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://:secret@proxy:3128", "http://:xxxxx@proxy:3128"},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"socks5h://u:s@[::1]:1080", "socks5h://u:xxxxx@[::1]:1080"},
      {"HTTPS://u:s@proxy", "HTTPS://u:xxxxx@proxy"},
      // A password holding what ends an authority or user information, unescaped.
      {"http://user:p@ss@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:pa/ss@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:pa?ss@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:pa#ss@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:1234/x@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:p/a?s#s@w:rd@proxy:3128/", "http://user:xxxxx@proxy:3128/"},
      {"user:pa://ss@proxy:3128", "user:xxxxx@proxy:3128"},
      // A user name alone is a credential (a token).
      {"http://token@proxy:3128", "http://xxxxx@proxy:3128"},
      {"token@proxy:3128", "xxxxx@proxy:3128"},
      {"http://to/ken@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://to@ken@proxy:3128", "http://xxxxx@proxy:3128"},
      // curl would send "token" as the user name here.
      {"http://token@proxy:3128/x:y@z", "http://xxxxx@z"},
      // Read as a password holding "/": masked too.
      {"http://proxy:3128/a@b", "http://proxy:xxxxx@b"},
      // Nothing secret: unchanged, byte for byte.
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://@proxy:3128", "http://@proxy:3128"},
      {"http://[::1]:3128/", "http://[::1]:3128/"},
      {"socks5h://proxy.example:1080", "socks5h://proxy.example:1080"},
      {"proxy:3128", "proxy:3128"},
      {" http://proxy:3128 ", " http://proxy:3128 "},
      {"localhost,.example.com,10.0.0.0/8", "localhost,.example.com,10.0.0.0/8"},
      {"*", "*"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactProxyCredentials(c.in), c.want) << c.in;
}

std::vector<std::string> keysOf(const slog::Attrs& attrs) {
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  return keys;
}

StartInfo sampleInfo() {
  StartInfo info;
  info.args = {"/usr/libexec/tarn/runtarn", "--overlay"};
  info.version = {"0123456789012345678901234567890123456789", "1.8.3", "main", "59"};
  info.pid = 10;
  info.ppid = 1;
  info.platform = "default";
  info.stage = "production";
  return info;
}

TEST(StartAttrs, FollowTheFixedOrder) {
  StartInfo info = sampleInfo();
  EXPECT_EQ(keysOf(startAttrs(info)),
            (std::vector<std::string>{"args", "branch", "build", "gitHash", "pid", "platform", "ppid",
                                      "stage", "version"}));

  info.appConfigFiles = {"/usr/share/tarn/runtarn.yaml"};
  info.proxyEnv = {{"HTTPS_PROXY", ""}, {"no_proxy", "localhost"}};
  EXPECT_EQ(keysOf(startAttrs(info)),
            (std::vector<std::string>{"args", "branch", "build", "gitHash", "pid", "platform", "ppid",
                                      "stage", "version", "appConfigFiles", "env.HTTPS_PROXY",
                                      "env.no_proxy"}));
}

TEST(StartAttrs, RenderInTheStartRecord) {
  StartInfo info = sampleInfo();
  info.proxyEnv = {{"HTTPS_PROXY", "http://joe:hunter2@proxy:3128"}, {"NO_PROXY", ""}};
  auto out = std::make_shared<testing::CapturedLog>();
  slog::NewTextLogger(out, slog::kDebug).With(startAttrs(info)).Info("runtarn starts");
  const std::string line = out->text();
  EXPECT_NE(line.find("level=INFO msg=\"runtarn starts\" args=\"[/usr/libexec/tarn/runtarn --overlay]\" "
                      "branch=main build=59 gitHash=0123456789012345678901234567890123456789 pid=10 "
                      "platform=default ppid=1 stage=production version=1.8.3 "
                      "env.HTTPS_PROXY=http://joe:xxxxx@proxy:3128 env.NO_PROXY=\"\"\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

// Signal handling changes the whole process, so each case runs in a forked child.
class ProcessSetUp : public ::testing::Test {
 protected:
  // Re-executing the binary keeps the child free of threads other tests left behind.
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

bool waitDone(const ctx::Context& c) {
  auto r = ctx::Poll(c, {}, 10s);
  return !r.has_value();  // the context's error means it ended
}

// A service manager's socket private to this process, and a notifier sending to it.
struct Manager {
  orvane::notify::testing::Receiver socket{"@runtarn-entry-test-" + std::to_string(::getpid())};
  orvane::notify::Notifier notifier = orvane::notify::Notifier::Open(socket.value()).value();
};

// Each scenario ends the process: 0 when everything held, another code naming the failed step.
[[noreturn]] void firstSigtermScenario() {
  setUpProcess();
  auto log = std::make_shared<testing::CapturedLog>();
  auto [root, cancel] = ctx::WithCancel(ctx::Context::Background());
  Manager manager;
  auto task = SignalTask::Start(root, cancel, slog::NewTextLogger(log, slog::kDebug), manager.notifier, 20s);
  if (!task) _exit(10);
  ::kill(::getpid(), SIGTERM);
  if (!waitDone(root)) _exit(11);
  // Later ones stay caught: neither they nor the task's end may stop the process.
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGTERM);
  task->reset();
  ::kill(::getpid(), SIGTERM);
  if (log->text().find("level=DEBUG msg=\"signal received\" signal=terminated\n") == std::string::npos) {
    _exit(12);
  }
  // The stop is told once, the status first, and the manager is asked to wait
  // for the stop timeout and the end that follows it.
  if (manager.socket.Drain() !=
      std::vector<std::string>{"STATUS=stopping", "STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000"}) {
    _exit(13);
  }
  _exit(0);
}

[[noreturn]] void rootEndsScenario() {
  setUpProcess();
  auto log = std::make_shared<testing::CapturedLog>();
  auto [root, cancel] = ctx::WithCancel(ctx::Context::Background());
  Manager manager;
  auto task = SignalTask::Start(root, cancel, slog::NewTextLogger(log, slog::kDebug), manager.notifier, 20s);
  if (!task) _exit(10);
  cancel();
  task->reset();  // joins; a task still waiting would hang here and time out
  if (!log->text().empty()) _exit(12);
  // Not a stop the service manager asked for: nothing to tell.
  _exit(manager.socket.Drain().empty() ? 0 : 13);
}

[[noreturn]] void brokenPipeScenario() {
  setUpProcess();
  struct sigaction sa{};
  ::sigaction(SIGPIPE, nullptr, &sa);
  // A handler, not "ignore": an ignored SIGPIPE would be inherited through exec.
  if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) _exit(10);
  int p[2];
  if (::pipe(p) != 0) _exit(11);
  ::close(p[0]);
  if (::write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(12);
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (!sigismember(&mask, SIGTERM)) _exit(13);
  _exit(0);
}

void programmingErrorScenario() {
  setUpProcess();
  [&]() noexcept { (void)tarn::env::Env().Path(tarn::env::Path("NoSuchKey")); }();
}

TEST_F(ProcessSetUp, FirstSigtermEndsTheRootContextAndLaterOnesAreHarmless) {
  EXPECT_EXIT(firstSigtermScenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessSetUp, TaskEndsWithTheRootContextWithoutASignal) {
  EXPECT_EXIT(rootEndsScenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessSetUp, BrokenPipeIsAnErrorNotADeathAndSigtermIsBlocked) {
  EXPECT_EXIT(brokenPipeScenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessSetUp, ProgrammingErrorIsShownBeforeAborting) {
  EXPECT_DEATH(programmingErrorScenario(), "unknown path: NoSuchKey");
}

TEST(ProgramName, IsTheBaseNameOfTheRunningExecutable) {
  EXPECT_EQ(programName(), "runtarn_launcher_test");
}

}  // namespace
}  // namespace runtarn
