// Construction of the self-update service and the installer the launcher uses.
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

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;

class serviceImpl;

// Installs the newest daemon package.
class Installer {
 public:
  virtual ~Installer() = default;
  // Fetches the package index (retrying until it succeeds or `c` ends), gets the
  // package it names and runs the package's helpers/install; the package's directory
  // is removed afterwards whatever the outcome.
  [[nodiscard]] virtual errs::Status Install(const orvane::ctx::Context& c) = 0;
};

// Sets fields of the service under construction; fields left empty get defaults.
using Option = std::function<void(serviceImpl&)>;

// Where every record of the service, and of the programs it runs, goes.
Option WithLogger(orvane::slog::Logger logger);
// The download host, "host" or "host:port", without scheme or path.
Option WithDownloadHost(std::string host);
// An HTTP client with its own trust store or name pinning (tests). Without it, the
// client has the system store and the stall window of Installer.StallTimeout.
Option WithHTTPClient(HTTPClientOptions options);
// The factory of the runner that runs the package's programs.
Option WithCommanderFactory(std::shared_ptr<const orvane::commander::Factory> factory);
// A PEM public key that verifies packages instead of the built-in one (tests).
Option WithSigningKey(std::string pem);
// Told the version an installation is about to fetch, once the index has named it.
Option WithInstallingVersion(std::function<void(const std::string& version)> announce);

// A service with the options applied in order and defaults for what they left empty.
std::unique_ptr<serviceImpl> newService(const std::vector<Option>& options = {});
// The installer the launcher makes for each installation attempt.
std::unique_ptr<Installer> NewInstaller(const std::vector<Option>& options = {});

}  // namespace tarn::services::selfupdate
