#include "internal/pkg/services/selfupdate/update.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/pkg/config/runtime.h"
#include "internal/pkg/services/selfupdate/service_impl.h"
#include "internal/pkg/services/super/service.h"
#include "orvane-common/sys/sys.h"
#include "orvane-common/timeutil/saturate.h"

namespace tarn::services::selfupdate {

namespace cron = orvane::cron;

Option WithSuperService(std::shared_ptr<super::Service> service) {
  return [service = std::move(service)](ServiceSettings& s) { s.superService = service; };
}

Option WithClock(std::shared_ptr<cron::Clock> clock) {
  return [clock = std::move(clock)](ServiceSettings& s) { s.clock = clock; };
}

Option WithInstalledVersion(std::function<errs::Result<std::string>()> source) {
  return [source = std::move(source)](ServiceSettings& s) { s.installedVersion = source; };
}

Option WithScheduler(std::shared_ptr<cron::Scheduler> scheduler) {
  return [scheduler = std::move(scheduler)](ServiceSettings& s) { s.scheduler = scheduler; };
}

std::unique_ptr<Updater> NewUpdater(const std::vector<Option>& options) { return newService(options); }

std::string defaultCronExpression() { return fmt::format("{} 1 * * *", config::Runtime().StableRandInt(60)); }

namespace {

// Wakes a poll loop whenever the service's clock jumps (a test clock; the real one
// never does), so a ticker measured on that clock sees its time come.
class ClockWaker {
 public:
  explicit ClockWaker(cron::Clock& clock) : clock_(clock), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) return;
    token_ = clock_.Watch([fd = fd_.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~ClockWaker() { clock_.Unwatch(token_); }
  ClockWaker(const ClockWaker&) = delete;
  ClockWaker& operator=(const ClockWaker&) = delete;

  int Fd() const { return fd_.get(); }
  void Drain() const {
    uint64_t count;
    (void)!::read(fd_.get(), &count, sizeof count);
  }

 private:
  cron::Clock& clock_;
  orvane::sys::Fd fd_;
  uint64_t token_ = 0;
};

}  // namespace

errs::Status serviceImpl::Run(const ctx::Context& c) {
  auto queue = std::make_shared<config::EventQueue>();
  ClockWaker waker(*clock_);
  if (auto s = schedule(c); !s) return s;
  sched_->Start();
  // Subscribed before the first check starts, so whoever sees that check knows that
  // changes of the update configuration reach this loop.
  config::RuntimeConfig& store = config::Runtime();
  store.Subscribe(queue);
  // The periods count from before the first check, which anyone may see.
  cron::Time nextTick = clock_->Now() + kCheckInterval;
  std::thread firstCheck([this, c] { (void)check(c); });
  for (;;) {
    cron::Time now = clock_->Now();
    // A clock set back must not stretch the period.
    nextTick = std::min(nextTick, now + kCheckInterval);
    if (now >= nextTick) {
      (void)check(c);
      // The ticks keep their times however long the check took; those already missed
      // when it started are dropped.
      nextTick += kCheckInterval * ((now - nextTick) / kCheckInterval + 1);
      continue;
    }
    pollfd fds[2] = {{queue->Fd(), POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    auto ready = ctx::Poll(c, fds, std::chrono::ceil<std::chrono::milliseconds>(nextTick - now));
    if (!ready) break;
    if (fds[1].revents != 0) waker.Drain();
    while (auto event = queue->TryReceive()) {
      if (*event == config::kUpdateConfigChanged) (void)schedule(c);
    }
  }

  // The job shares `c`, which has ended, so its downloads end early too.
  sched_->Stop();
  firstCheck.join();
  store.Unsubscribe(queue);
  return {};
}

errs::Status serviceImpl::schedule(const ctx::Context& c) {
  std::unique_lock lock(mu_);
  if (cronID_ >= 0) {
    sched_->Remove(cronID_);
    cronID_ = -1;
  }
  std::string spec = config::Runtime().UpdateConfig().Cron.String();
  if (auto parsed = cron::Parse(spec); !parsed) {
    std::string fallback = defaultCronExpression();
    logger_.Error("invalid cron expression; falling back to default",
                 {{"default", fallback}, {"invalid", spec}, {"error", parsed.error()}});
    spec = fallback;
  }
  auto id = sched_->AddFunc(spec, [this, c] {
    auto [paused, until] = config::Runtime().UpdateChecksPausedAt(clock_->Now());
    if (paused) {
      logger_.Info("self-update paused", {{"until", until}});
      return;
    }
    (void)Update(c);
  });
  if (!id) {
    logger_.Error("couldn't schedule job", {{"error", id.error()}});
    return errs::Fail(id.error());
  }
  cronID_ = *id;
  return {};
}

errs::Status serviceImpl::check(const ctx::Context& c) {
  auto [limited, cancel] = ctx::WithTimeout(c, kCheckTimeout);
  auto info = getLatestPackageInfo(limited);
  cancel();
  if (!info) return errs::Fail(info.error());
  std::unique_lock lock(mu_);
  latest_ = std::move(*info);
  return {};
}

errs::Status serviceImpl::CheckNow(const ctx::Context& c) { return check(c); }

cron::Time serviceImpl::NextCheck() {
  const cron::Time now = clock_->Now();
  auto [paused, until] = config::Runtime().UpdateChecksPausedAt(now);
  std::shared_lock lock(mu_);
  if (cronID_ < 0) return {};
  cron::Entry job = sched_->Entry(cronID_);
  if (!job.Valid()) return {};
  return job.Schedule->Next(paused ? until : now);
}

std::pair<bool, cron::Time> serviceImpl::CanPause() const {
  cron::Time checked = config::Runtime().Timestamp(config::kLastUpdateCheck);
  if (checked == cron::Time{}) return {false, {}};
  // The stored time may lie at the clock's end, where the sum would wrap round.
  cron::Time limit = orvane::timeutil::AddSaturating(checked, kPauseWindow);
  if (limit < clock_->Now()) return {false, {}};
  return {true, limit};
}

std::pair<bool, std::string> serviceImpl::InProgress() const {
  std::shared_lock lock(versionMu_);
  return {!version_.empty(), version_};
}

errs::Result<AvailableUpdate> serviceImpl::UpdateAvailable() {
  std::optional<packageInfo> seen;
  {
    std::shared_lock lock(mu_);
    seen = latest_;
  }
  std::string started;
  {
    std::shared_lock lock(versionMu_);
    started = version_;
  }
  if (!started.empty() || !seen) return AvailableUpdate{};
  auto installed = installedVersion_();
  if (!installed) {
    logger_.Error("get current package version", {{"error", installed.error()}});
    return errs::Fail(installed.error());
  }
  return AvailableUpdate{*installed != seen->Version, seen->Version};
}

errs::Result<bool> serviceImpl::Update(const ctx::Context& c) {
  auto info = getLatestPackageInfo(c);
  if (!info) return errs::Fail(info.error());
  auto log = logger_.With({{"latestVersion", info->Version}});

  // Stored last, on every way out without an error.
  auto markChecked = [this] {
    if (auto s = config::Runtime().SetTimestamp(config::kLastUpdateCheck, clock_->Now()); !s) {
      logger_.Error("set last update check timestamp", {{"error", s.error()}});
    }
  };

  if (auto installed = installedVersion_(); !installed) {
    if (!errs::IsNotExist(installed.error())) {
      logger_.Error("get current package version", {{"error", installed.error()}});
      return errs::Fail(installed.error());
    }
    // Nothing says what is installed: an update can only help.
    logger_.Debug("no package version found");
  } else {
    log = log.With({{"currentVersion", *installed}});
    if (*installed == info->Version) {
      logger_.Debug("no update available");
      markChecked();
      return false;
    }
  }

  {
    std::unique_lock lock(versionMu_);
    if (!version_.empty()) logger_.Warn("update already in progress", {{"version", version_}});
    version_ = info->Version;
  }

  auto dir = getPackage(c, *info);
  if (!dir) return errs::Fail(dir.error());

  log.Info("starting self-update");
  errs::Status started = errs::Fail("no privileged helper service");
  if (superService_) {
    // The update program outlives this call, and the caller's context with it.
    started = superService_->StartCommand(ctx::Context::Background(),
                                         orvane::sys::JoinPath({dir->path(), "helpers", "update"}), {});
  }
  if (!started) return errs::Fail(started.error());
  // The update program now owns the directory.
  dir->Release();
  if (auto s = config::Runtime().SetTimestamp(config::kLastUpdate, clock_->Now()); !s) {
    logger_.Error("set last update timestamp", {{"error", s.error()}});
  }
  markChecked();
  return true;
}

}  // namespace tarn::services::selfupdate
