/*
 * Implements contexts as a tree of shared State objects, each holding its end error under a mutex
 * and an eventfd that is written once when it ends. Derive builds every child with the earlier of
 * its parent's deadline and its own, and links it to the parent by a weak pointer, so cancelling a
 * parent reaches only children still alive. No timer signals a deadline: Err notices it when
 * called, and Poll bounds each wait by PollTimeoutMs so that it wakes in time to ask.
 */
#include "orvane-common/ctx/ctx.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane::ctx {

class State : public std::enable_shared_from_this<State> {
 public:
  explicit State(std::optional<TimePoint> deadline) : deadline_(deadline) {}
  ~State() {
    if (fd_ >= 0) ::close(fd_);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool Init() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0;
  }

  // Only the first call takes effect, because err_ is set once and later calls return early, so
  // the eventfd gets a single write. Children are moved out under the lock and cancelled after it
  // is released, so walking down the tree holds at most one State mutex at a time.
  void Cancel(const errs::Error& why) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = why;
      children.swap(children_);
      uint64_t one = 1;
      // A full counter is impossible here: we write exactly once.
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
    for (auto& w : children) {
      if (auto c = w.lock()) c->Cancel(why);
    }
  }

  errs::Error Err() {
    std::lock_guard lock(mu_);
    // A passed deadline becomes DeadlineExceeded on the first Err call after it, and the eventfd
    // is written then so that pollers of the fd also wake.
    if (!err_ && deadline_ && Clock::now() >= *deadline_) {
      err_ = errs::DeadlineExceeded();
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
      // Children share this deadline or an earlier one; they notice on their own.
    }
    return err_;
  }

  // Registers a child; returns false when this context has already ended.
  bool Adopt(const std::shared_ptr<State>& child) {
    std::lock_guard lock(mu_);
    if (err_) return false;
    // Pruning expired entries here stops the list from growing with children that were already
    // destroyed.
    std::erase_if(children_, [](const std::weak_ptr<State>& w) { return w.expired(); });
    children_.push_back(child);
    return true;
  }

  int fd() const { return fd_; }
  std::optional<TimePoint> deadline() const { return deadline_; }

 private:
  std::mutex mu_;
  errs::Error err_;
  std::vector<std::weak_ptr<State>> children_;
  std::optional<TimePoint> deadline_;
  int fd_ = -1;
};

struct Factory {
  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
};

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return static_cast<bool>(Err()); }

errs::Error Context::Err() const { return state_ ? state_->Err() : errs::Error(); }

int Context::Fd() const { return state_ ? state_->fd() : -1; }

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

int Context::PollTimeoutMs() const {
  auto d = Deadline();
  if (!d) return -1;
  auto left = *d - Clock::now();
  if (left <= Duration::zero()) return 0;
  // This rounds up so poll never wakes just before the deadline and spins: 2.3 ms left gives 3.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

namespace {

WithCancelResult Derive(const Context& parent, std::optional<TimePoint> deadline) {
  auto pd = parent.Deadline();
  // A child can only end earlier than its parent: a parent deadline of now+30ms and a request of
  // now+1h give now+30ms.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  auto s = std::make_shared<State>(deadline);
  if (!s->Init()) {
    // Without an eventfd the context cannot be waited on; treat it as ended
    // rather than hand out one that never wakes its waiters.
    std::abort();
  }
  if (parent.state()) {
    // Adopt fails if the parent ended between the Err check and the registration. The parent's
    // error is then read again, so the child starts ended instead of being left unlinked.
    if (errs::Error e = parent.Err(); e || !parent.state()->Adopt(s)) {
      s->Cancel(e ? e : parent.Err());
    }
  }
  std::weak_ptr<State> weak = s;
  // Because it holds only a weak pointer, the context can be freed while copies of this function
  // live on, and calling one then does nothing.
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(errs::Canceled());
  };
  return {Factory::Make(std::move(s)), std::move(cancel)};
}

}  // namespace

WithCancelResult WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, TimePoint deadline) {
  return Derive(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

errs::Result<int> Poll(const Context& c, std::span<pollfd> fds, std::optional<Duration> timeout) {
  // The context's eventfd goes last, so indices below fds.size() in all map back to fds. For
  // Background it is -1, which poll ignores.
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back({c.Fd(), POLLIN, 0});
  std::optional<TimePoint> until;
  if (timeout) until = Clock::now() + *timeout;
  for (;;) {
    if (errs::Error e = c.Err()) return errs::Fail(e);
    int ms = c.PollTimeoutMs();
    if (until) {
      auto left = *until - Clock::now();
      int wait = left <= Duration::zero()
                     ? 0
                     : static_cast<int>(std::min<int64_t>(
                           std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT32_MAX));
      ms = ms < 0 ? wait : std::min(ms, wait);
    }
    int n = ::poll(all.data(), all.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::FailErrno(errno, "poll");
    }
    // This check runs before ready descriptors are counted, so an ended context is reported even
    // when some of fds are ready too.
    if (errs::Error e = c.Err()) return errs::Fail(e);
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ++ready;
    }
    if (ready > 0) return ready;
    // Otherwise poll woke at the context's deadline or before the caller's timeout, and the next
    // pass checks again.
    if (until && Clock::now() >= *until) return 0;
  }
}

errs::Status Sleep(const Context& c, Duration d) {
  auto r = Poll(c, {}, d);
  if (!r) return errs::Fail(r.error());
  return {};
}

errs::Error Wait(const Context& c) {
  for (;;) {
    auto r = Poll(c, {}, std::nullopt);
    if (!r) return r.error();
  }
}

}  // namespace orvane::ctx
