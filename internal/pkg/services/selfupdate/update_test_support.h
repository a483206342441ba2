// Fixture of the update tests: the service fixture plus a settable clock, a chosen
// runtime configuration, a log that tests can wait on and a privileged helper
// service that records what it was asked to start.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/runtime.h"
#include "internal/pkg/services/selfupdate/service_impl.h"
#include "internal/pkg/services/selfupdate/service_test_support.h"
#include "internal/pkg/services/selfupdate/update.h"
#include "internal/pkg/services/super/service.h"
#include "orvane-common/cron/clock.h"

namespace tarn::services::selfupdate {

inline constexpr auto kUpdateEventTimeout = std::chrono::seconds(30);

// A UTC (and, with TZ=UTC, local) time.
inline orvane::cron::Time At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

// A log sink whose records tests can wait for.
class WaitableLog : public LogSink {
 public:
  orvane::errs::Status Write(std::string_view data) override {
    auto s = LogSink::Write(data);
    std::lock_guard lock(mu_);
    cv_.notify_all();
    return s;
  }
  bool WaitFor(std::string_view msg, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kUpdateEventTimeout, [&] { return Records(msg).size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A settable clock that counts the readings of one thread, Run's loop, so that a test
// learns without sleeping that the loop has looked at a new time and acted on it.
class RunLoopClock : public orvane::cron::FakeClock {
 public:
  using FakeClock::FakeClock;

  orvane::cron::Time Now() const override {
    orvane::cron::Time t = FakeClock::Now();
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() == watched_ && t >= since_) {
      ++reads_;
      cv_.notify_all();
    }
    return t;
  }

  // The calling thread is the one watched from now on.
  void WatchThisThread() {
    std::lock_guard lock(mu_);
    watched_ = std::this_thread::get_id();
  }

  // Moves the clock by `d` (positive, so that only readings after the move count) and
  // waits until the watched loop has read the new time three times. Whatever the loop was doing, by the third reading it has come round with the
  // new time, decided on it (and finished any check it started), and taken the events
  // published before the move. Wakes the loop before each reading, since it may be
  // waiting for a deadline of real time far away.
  bool AdvanceAndWaitForLoop(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    since_ = FakeClock::Now() + d;
    reads_ = 0;
    auto deadline = std::chrono::steady_clock::now() + kUpdateEventTimeout;
    for (int n = 1; n <= 3; ++n) {
      // Moving the clock calls back into waiters that may be reading it: not under mu_.
      lock.unlock();
      Advance(n == 1 ? d : std::chrono::nanoseconds(0));
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return reads_ >= n; })) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread::id watched_;
  orvane::cron::Time since_ = orvane::cron::Time::max();
  mutable int reads_ = 0;
};

// Records every StartCommand; can fail it or hold it until released.
class FakeSuper : public super::UnimplementedService {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> args;
    bool executable;         // the program existed and was executable at the start
    bool neverCancelled;     // the context had no deadline and no cancel
  };

  orvane::errs::Status StartCommand(const orvane::ctx::Context& c, const std::string& program,
                                    const std::vector<std::string>& args) override {
    std::unique_lock lock(mu_);
    starts_.push_back({program, args, ::access(program.c_str(), X_OK) == 0, c.Fd() < 0 && !c.Deadline()});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (fail_) return orvane::errs::Fail(fail_);
    return {};
  }

  void FailWith(orvane::errs::Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool WaitStarts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kUpdateEventTimeout, [&] { return starts_.size() >= n; });
  }
  std::vector<Start> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Start> starts_;
  orvane::errs::Error fail_;
  bool hold_ = false;
};

class UpdateTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    // Local time is UTC here, so schedule times read the same in both. Set before any
    // thread runs.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ServiceTest::SetUpTestSuite();
  }

  void SetUp() override {
    ServiceTest::SetUp();
    clock_ = std::make_shared<RunLoopClock>(At(2024, 5, 10));
    super_ = std::make_shared<FakeSuper>();
    log_ = std::make_shared<WaitableLog>();
  }

  // Writes the runtime file (a JSON object's members) and makes it the process-wide
  // store, which saves only when `writable`.
  config::RuntimeConfig& Store(const std::string& members, bool writable = true) {
    std::string path = config::App().RuntimeConfigFile;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "{" << members << "}";
    runtime_.Reload();
    config::RuntimeConfig& rt = config::Runtime();
    rt.SetReadOnly(!writable);
    return rt;
  }

  // A service on the test host with the settable clock, the fake helper service and
  // the installed version `installed_`.
  std::unique_ptr<serviceImpl> NewUpdater(std::vector<Option> extra = {}) {
    std::vector<Option> options = {
        WithLogger(orvane::slog::NewTextLogger(log_, orvane::slog::kTrace)),
        WithClock(clock_),
        WithSuperService(super_),
        WithInstalledVersion([this] { return installed_; }),
    };
    options.insert(options.end(), extra.begin(), extra.end());
    return NewService(options);
  }

  // Serves a package of `version` whose helpers/update is an executable script.
  void ServeVersion(const std::string& version) {
    Serve(Package({archive::testing::Dir("helpers"), archive::testing::File("helpers/update", "#!/bin/sh\nexit 0\n", 0755)},
                  /*encrypted=*/true, version));
  }

  std::shared_ptr<RunLoopClock> clock_;
  std::shared_ptr<FakeSuper> super_;
  std::shared_ptr<WaitableLog> log_;
  orvane::errs::Result<std::string> installed_ = std::string("1.0.0");
};

// The daemon identity whose value modulo 60 is 37 (0x25).
inline constexpr const char* kIdentity37 = R"("daemon_uuid":"00000000-0000-0000-0000-000000000025")";

}  // namespace tarn::services::selfupdate
