// Cancellation with an optional deadline, shared by threads, timers, child waits
// and HTTP transfers. A context owns an eventfd that becomes readable once it is
// cancelled, so any number of waiters can poll it beside their own descriptors.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "orvane-common/errs/errs.h"

namespace orvane::ctx {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class State;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Empty while running; errs::Canceled() or errs::DeadlineExceeded() once ended.
  errs::Error Err() const;
  // Readable once the context is cancelled (not on a deadline: see PollTimeout). -1 for Background.
  int Fd() const;
  std::optional<TimePoint> Deadline() const;
  // Milliseconds until the deadline, rounded up, for poll(); -1 without a deadline.
  int PollTimeoutMs() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  friend struct Factory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context; safe to call any number of times, from any thread.
using CancelFunc = std::function<void()>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when `parent` ends or when its cancel function is called.
WithCancelResult WithCancel(const Context& parent);
// A child that also ends at `deadline` (the earlier of its own and the parent's).
WithCancelResult WithDeadline(const Context& parent, TimePoint deadline);
WithCancelResult WithTimeout(const Context& parent, Duration timeout);

// Polls `fds` together with the context. Returns the number of ready descriptors,
// 0 when `timeout` passed first, or the context's error once it ends.
errs::Result<int> Poll(const Context& c, std::span<pollfd> fds,
                       std::optional<Duration> timeout = std::nullopt);
// Waits for `d` unless the context ends first; then returns the context's error.
errs::Status Sleep(const Context& c, Duration d);
// Blocks until the context ends and returns its error.
errs::Error Wait(const Context& c);

}  // namespace orvane::ctx
