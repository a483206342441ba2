// The wall clock that schedules are computed against, with a settable stand-in for
// tests. Waiting goes through the clock so that a stand-in can wake its waiters
// when a test moves its time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orvane::cron {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Blocks on `cv`, with `lock` held on entry and on return, until `cv` is notified or
  // this clock reaches `deadline`. May return early; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) = 0;
  // Calls `fn` after every jump of this clock that waiters could not foresee; a real
  // clock has none. `fn` runs on the thread that moved the clock and must not call
  // Unwatch. Returns a token for Unwatch.
  virtual uint64_t Watch(std::function<void()> fn) = 0;
  // Once this returns, the function of `token` is not running and never runs again.
  virtual void Unwatch(uint64_t token) = 0;
};

// The system's real-time clock; waits follow its jumps (settimeofday, NTP steps).
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until a test sets or advances it; waiters wake then.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start);

  Time Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) override;
  uint64_t Watch(std::function<void()> fn) override;
  void Unwatch(uint64_t token) override;

  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  // Read without a lock: a waiter reads it while holding its own lock, and a
  // watcher takes that lock while this clock's lock is held.
  std::atomic<Time::rep> now_;
  std::mutex mu_;  // guards watchers_ and serialises the calls of watchers
  uint64_t nextToken_ = 1;
  std::map<uint64_t, std::function<void()>> watchers_;
};

}  // namespace orvane::cron
