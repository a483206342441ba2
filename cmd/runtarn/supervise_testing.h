// Test fixtures of the supervision loop and the daemon runner: a private
// environment in a temporary directory, a captured process log, and a fake
// daemon that is this test binary run again with a behaviour to act out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/runtarn/launcher.h"
#include "cmd/runtarn/runner.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/env/env_testing.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "orvane-common/backoff/backoff.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/notify/notify_testing.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/slog/slog.h"
#include "orvane-common/sys/sys.h"

namespace runtarn::supervisetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The variables that turn this test binary into a fake daemon.
inline constexpr const char* kFakeBehaviour = "RUNTARN_FAKE";
inline constexpr const char* kFakeDir = "RUNTARN_FAKE_DIR";
inline constexpr const char* kFakeTest = "FakeDaemon.Behave";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An environment whose writable places all lie in one temporary directory.
class FakeEnv : public tarn::env::DefaultEnvironment {
 public:
  std::string root;
  std::string Path(tarn::env::Path key) const override {
    if (key == tarn::env::kInternalBinDir) return root + "/bin";
    if (key == tarn::env::kLogDir) return root + "/log";
    if (key == tarn::env::kVarStateDir) return root + "/var";
    return DefaultEnvironment::Path(key);
  }
};

// The process log as text lines, with a hook that sees each line as it is written.
class LogCapture : public orvane::sys::Writer {
 public:
  orvane::errs::Status Write(std::string_view data) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      text_.append(data);
      hook = hook_;
    }
    if (hook) hook(std::string(data));
    return {};
  }
  void onLine(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Lines of records with exactly this message.
  std::vector<std::string> records(std::string_view msg) const {
    std::string key = " msg=";
    orvane::slog::AppendQuotedIfNeeded(key, msg);
    key += ' ';
    std::vector<std::string> out;
    for (const std::string& line : splitLines(text())) {
      if ((line + " ").find(key) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool has(std::string_view msg) const { return !records(msg).empty(); }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::function<void(const std::string&)> hook_;
};

// The text of attribute `key` in a log line, unquoted; none when absent.
inline std::optional<std::string> attr(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  at += key.size() + 2;
  if (at < line.size() && line[at] == '"') {
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline std::string selfExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// Blocks SIGTERM and ignores SIGPIPE the way a launcher may, so that the tests
// show that its children start clean regardless.
class LauncherSignals {
 public:
  LauncherSignals() {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &oldPipe_);
  }
  ~LauncherSignals() { ::sigaction(SIGPIPE, &oldPipe_, nullptr); }
  // For the thread about to start children.
  static void blockTerm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  struct sigaction oldPipe_{};
};

// Runs `f` on a thread with SIGTERM blocked; a run that does not finish within
// `limit` fails the whole test binary instead of hanging it.
template <class F>
auto runBounded(F f, std::chrono::seconds limit = 60s) {
  auto fut = std::async(std::launch::async, [f = std::move(f)]() mutable {
    LauncherSignals::blockTerm();
    return f();
  });
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "run did not finish within %llds\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return fut.get();
}

// An installer that answers through a function the test gives it.
class FakeInstaller : public tarn::services::selfupdate::Installer {
 public:
  explicit FakeInstaller(std::function<bool(const orvane::ctx::Context&)> install)
      : install_(std::move(install)) {}
  orvane::errs::Status Install(const orvane::ctx::Context& c) override {
    if (install_(c)) return {};
    return orvane::errs::Fail("installation failed");
  }

 private:
  std::function<bool(const orvane::ctx::Context&)> install_;
};

// A fixture with a fresh temporary root, the fake environment pointing into it,
// a captured log, the fake daemon installed as tarn and tarnsuper, and the
// dependencies of a launcher that tests adjust before building it with launcher().
class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keepInheritedDescriptorsToOurselves();
    std::string tmpl = (fs::path(::testing::TempDir()) / "supervise-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fakeEnv_.root = root_;
    fs::create_directories(binDir());
    fs::create_directories(fakeDir());
    installFake("tarnsuper");
    installFake("tarn");
    ::setenv("GTEST_FILTER", kFakeTest, 1);
    ::setenv(kFakeDir, fakeDir().c_str(), 1);
    ::unsetenv(kFakeBehaviour);

    log_ = std::make_shared<LogCapture>();
    auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
    root = c;
    cancelRoot = cancel;
    deps_ = Launcher::Deps{
        .logger = orvane::slog::NewTextLogger(log_, orvane::slog::kDebug),
        .logCloser = nullptr,
        .restartPolicy = orvane::backoff::Policy(),
        .installers = [](const orvane::slog::Logger&,
                         const orvane::notify::Notifier&) -> std::unique_ptr<tarn::services::selfupdate::Installer> {
          ADD_FAILURE() << "no installation expected";
          return std::make_unique<FakeInstaller>([](const orvane::ctx::Context&) { return false; });
        },
        .stopTimeout = 20s,
        .serviceManager = {},
        .rootContext = c,
        .rootCancel = cancel,
    };
  }

  void TearDown() override {
    ::unsetenv(kFakeBehaviour);
    ::unsetenv(kFakeDir);
    ::unsetenv("GTEST_FILTER");
    // No child of a test may outlive it, not even as a zombie.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Whatever started this test binary may have left descriptors open across
  // exec; they are not the launcher's and must not count as its leaks.
  static void keepInheritedDescriptorsToOurselves() {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }

  std::string binDir() const { return root_ + "/bin"; }
  std::string logDir() const { return root_ + "/log"; }
  std::string varDir() const { return root_ + "/var"; }
  std::string fakeDir() const { return root_ + "/fake"; }
  std::string record(const std::string& name) const { return readFile(fakeDir() + "/" + name); }

  void installFake(const std::string& name) {
    std::error_code ec;
    fs::remove(binDir() + "/" + name, ec);
    fs::create_symlink(selfExecutable(), binDir() + "/" + name);
  }

  // What the next fake daemon does.
  void behave(const std::string& behaviour) { ::setenv(kFakeBehaviour, behaviour.c_str(), 1); }

  // Made before the run; the fake daemon writes one byte once it is ready for SIGTERM.
  orvane::sys::Fd readyPipe() {
    std::string path = fakeDir() + "/ready";
    ::unlink(path.c_str());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return orvane::sys::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  static bool awaitReady(const orvane::sys::Fd& ready, std::chrono::milliseconds limit = 30s) {
    pollfd p{ready.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::read(ready.get(), &c, 1) == 1;
  }

  // Cancels the root context as soon as the fake daemon says it is ready.
  void stopWhenReady(orvane::sys::Fd ready) {
    stopper_ = std::async(std::launch::async, [this, r = std::move(ready)] {
      if (awaitReady(r)) cancelRoot();
    });
  }

  void cancelOnRecord(const std::string& msg) {
    std::string key = " msg=";
    orvane::slog::AppendQuotedIfNeeded(key, msg);
    key += ' ';
    log_->onLine([key, cancel = cancelRoot](const std::string& line) {
      if ((line.substr(0, line.size() - 1) + " ").find(key) != std::string::npos) cancel();
    });
  }

  // A service manager's socket of this test's own, which the launcher built next tells.
  orvane::notify::testing::Receiver listenAsManager() {
    orvane::notify::testing::Receiver manager("@runtarn-launcher-test-" + std::to_string(::getpid()));
    deps_.notifier = std::make_shared<const orvane::notify::Notifier>(
        orvane::notify::Notifier::Open(manager.value()).value());
    return manager;
  }

  Launcher launcher() const { return Launcher(deps_); }
  const orvane::slog::Logger& logger() const { return deps_.logger; }

  FakeEnv fakeEnv_;
  tarn::env::testing::ScopedEnvironment environment_{fakeEnv_};
  std::string root_;
  std::shared_ptr<LogCapture> log_;
  Launcher::Deps deps_;
  orvane::ctx::Context root = orvane::ctx::Context::Background();
  orvane::ctx::CancelFunc cancelRoot;
  std::future<void> stopper_;
};

}  // namespace runtarn::supervisetest
