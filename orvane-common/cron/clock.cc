#include "orvane-common/cron/clock.h"

namespace orvane::cron {
namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  // libstdc++ waits for a system_clock deadline on CLOCK_REALTIME, so a stepped
  // clock moves the wake-up with it.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) override {
    cv.wait_until(lock, deadline);
  }
  uint64_t Watch(std::function<void()>) override { return 0; }
  void Unwatch(uint64_t) override {}
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start.time_since_epoch().count()) {}

Time FakeClock::Now() const { return Time(Time::duration(now_.load())); }

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) {
  // Only Set/Advance move this clock, and they notify through the watchers, which
  // take the waiter's lock: a move cannot slip in between this test and the wait.
  if (Now() < deadline) cv.wait(lock);
}

uint64_t FakeClock::Watch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t token = nextToken_++;
  watchers_.emplace(token, std::move(fn));
  return token;
}

void FakeClock::Unwatch(uint64_t token) {
  std::lock_guard lock(mu_);
  watchers_.erase(token);
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_.store(t.time_since_epoch().count());
  for (auto& [token, fn] : watchers_) fn();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_.store((Now() + std::chrono::duration_cast<Time::duration>(d)).time_since_epoch().count());
  for (auto& [token, fn] : watchers_) fn();
}

}  // namespace orvane::cron
