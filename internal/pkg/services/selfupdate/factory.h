// Construction of the self-update service, and its first role: the installer
// that the launcher makes for each installation attempt. The daemon's role,
// scheduled updates, is in update.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/services/selfupdate/http_client.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/slog/slog.h"

namespace orvane::commander {
class Factory;
}
namespace orvane::cron {
class Clock;
class Scheduler;
}
namespace tarn::services::super {
class Service;
}

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;

// Installs the newest daemon package: the launcher's role of the service.
class Installer {
 public:
  virtual ~Installer() = default;
  // Fetches the package index (retrying until it succeeds or `c` ends), gets the
  // package it names and runs the package's helpers/install; the package's directory
  // is removed afterwards whatever the outcome.
  [[nodiscard]] virtual errs::Status Install(const orvane::ctx::Context& c) = 0;
};

// What a service is made of. Options fill it in order; newService gives every
// field they left empty its default. Fixed once the service is made.
struct ServiceSettings {
  orvane::slog::Logger logger;  // a logger that discards every record
  std::shared_ptr<const orvane::commander::Factory> commanderFactory;  // logs to LogDir and `logger`
  std::string downloadHost;  // the build's download host
  std::shared_ptr<const HTTPClient> httpClient;  // the system's trust store
  std::string signingKey;  // PEM; the key built into the program
  std::shared_ptr<super::Service> superService;  // none: Update starts nothing
  std::shared_ptr<orvane::cron::Clock> clock;  // the system clock
  std::shared_ptr<orvane::cron::Scheduler> scheduler;  // a new one on `clock`, not started
  std::function<errs::Result<std::string>()> installedVersion;  // GetPackageVersion
  std::function<void(const std::string& version)> installingVersion;  // may stay empty
};

// Sets fields of the settings of the service under construction.
using Option = std::function<void(ServiceSettings&)>;

// Where every record of the service, and of the programs it runs, goes.
Option WithLogger(orvane::slog::Logger logger);
// The download host, "host" or "host:port", without scheme or path.
Option WithDownloadHost(std::string host);
// An HTTP client with its own options. Without it, the client has the system store
// and the stall window of Installer.StallTimeout.
Option WithHTTPClient(HTTPClientOptions options);
// The factory of the runner that runs the package's programs.
Option WithCommanderFactory(std::shared_ptr<const orvane::commander::Factory> factory);
// A PEM public key that verifies packages instead of the one built into the program.
Option WithSigningKey(std::string pem);
// Told the version an installation is about to fetch, once the index has named it.
Option WithInstallingVersion(std::function<void(const std::string& version)> announce);

// The settings with the options applied in order and defaults for what they left empty.
ServiceSettings serviceSettings(const std::vector<Option>& options);
// The installer the launcher makes for each installation attempt.
std::unique_ptr<Installer> NewInstaller(const std::vector<Option>& options = {});

}  // namespace tarn::services::selfupdate
