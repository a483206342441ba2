// The self-update service's second role: scheduled update checks and in-place
// updates of the installed daemon, for a long-running process that hosts the
// service (the daemon; the launcher only installs, see factory.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/services/selfupdate/factory.h"
#include "orvane-common/cron/clock.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"

namespace tarn::services::super {
class Service;
}

namespace tarn::services::selfupdate {

// How often Run looks for a newer package.
inline constexpr std::chrono::minutes kCheckInterval{10};
// How long one check may take.
inline constexpr std::chrono::seconds kCheckTimeout{10};
// How long after the latest update check a pause of the checks is honoured.
inline constexpr std::chrono::hours kPauseWindow{14 * 24};

// The privileged helper service that starts update programs. Without one, Update
// fails before it starts anything.
Option WithSuperService(std::shared_ptr<super::Service> service);
// The clock of the update schedule, the pause rules and the stored timestamps.
Option WithClock(std::shared_ptr<orvane::cron::Clock> clock);
// Where Update and UpdateAvailable learn the installed version; GetPackageVersion,
// which reads it once per process, unless set.
Option WithInstalledVersion(std::function<errs::Result<std::string>()> source);
// The scheduler that runs the update job: a new one on the service's clock unless
// given. Run starts it and stops it when it returns.
Option WithScheduler(std::shared_ptr<orvane::cron::Scheduler> scheduler);

// What UpdateAvailable reports.
struct AvailableUpdate {
  bool Available = false;
  std::string Version;  // the version of the latest index seen
};

// Keeps the installed daemon current while a process hosts the service.
class Updater {
 public:
  virtual ~Updater() = default;
  // Runs the update job on its schedule, a check every 10 minutes and the
  // rescheduling on update configuration changes until `c` ends; returns once a
  // running job ended.
  [[nodiscard]] virtual errs::Status Run(const orvane::ctx::Context& c) = 0;
  // One check of the package index, at once, within 10 seconds.
  [[nodiscard]] virtual errs::Status CheckNow(const orvane::ctx::Context& c) = 0;
  // The update job's next activation (after a pause, when paused), or the zero time.
  virtual orvane::cron::Time NextCheck() = 0;
  // Whether checks may be paused now, and the latest time a pause may last until.
  virtual std::pair<bool, orvane::cron::Time> CanPause() const = 0;
  // Whether this process started an update, and its version.
  virtual std::pair<bool, std::string> InProgress() const = 0;
  // Whether the index of the last check names another version than the installed one.
  [[nodiscard]] virtual errs::Result<AvailableUpdate> UpdateAvailable() = 0;
  // Fetches the index and, for another version, gets the package and starts its
  // helpers/update; true when the program was started.
  [[nodiscard]] virtual errs::Result<bool> Update(const orvane::ctx::Context& c) = 0;
};

// The service a long-running process hosts to keep the daemon current.
std::unique_ptr<Updater> NewUpdater(const std::vector<Option>& options = {});

// The schedule used when the configured one does not parse: daily at 01:MM, the
// minute derived from the daemon identity.
std::string defaultCronExpression();

}  // namespace tarn::services::selfupdate
