// Scheduled update checks and in-place updates of the installed daemon, for a
// long-running process that hosts the self-update service (the launcher does not).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/pkg/services/selfupdate/factory.h"
#include "orvane-common/cron/clock.h"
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

// What UpdateAvailable reports.
struct AvailableUpdate {
  bool Available = false;
  std::string Version;  // the version of the latest index seen
};

// The schedule used when the configured one does not parse: daily at 01:MM, the
// minute derived from the daemon identity.
std::string defaultCronExpression();

}  // namespace tarn::services::selfupdate
