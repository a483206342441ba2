/*
 * Turns a list of options into service settings and builds the self-update service from them. Each
 * Option is a closure that writes one field. serviceSettings applies the options in order, so a
 * later option overrides an earlier one. It then gives every field still empty its default. The
 * installer handed to the launcher is the same service object, seen through its Installer
 * interface.
 */
#include "internal/pkg/services/selfupdate/factory.h"

#include <chrono>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/pkgversion.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/services/selfupdate/service_impl.h"
#include "internal/pkg/services/selfupdate/signing_key.h"
#include "orvane-common/commander/commander.h"
#include "tarn_selfupdate_release.h"

namespace tarn::services::selfupdate {

Option WithLogger(orvane::slog::Logger logger) {
  return [logger = std::move(logger)](ServiceSettings& s) { s.logger = logger; };
}

Option WithDownloadHost(std::string host) {
  return [host = std::move(host)](ServiceSettings& s) { s.downloadHost = host; };
}

Option WithHTTPClient(HTTPClientOptions options) {
  // The client is built once, when the option is made, so every service built with this option
  // shares that one client.
  return [client = std::make_shared<const HTTPClient>(std::move(options))](ServiceSettings& s) {
    s.httpClient = client;
  };
}

Option WithCommanderFactory(std::shared_ptr<const orvane::commander::Factory> factory) {
  return [factory = std::move(factory)](ServiceSettings& s) { s.commanderFactory = factory; };
}

Option WithSigningKey(std::string pem) {
  return [pem = std::move(pem)](ServiceSettings& s) { s.signingKey = pem; };
}

ServiceSettings serviceSettings(const std::vector<Option>& options) {
  ServiceSettings s;
  for (const Option& o : options) o(s);
  // A default-constructed logger already discards every record.
  if (!s.commanderFactory) {
    // The default factory captures the logger as the options left it, which is why defaults are
    // filled only after every option has run.
    s.commanderFactory = orvane::commander::NewFactory({
        orvane::commander::WithLogDirectory(env::Env().Path(env::kLogDir)),
        orvane::commander::WithStructuredLogger(s.logger),
    });
  }
  if (s.downloadHost.empty()) s.downloadHost = kDefaultDownloadHost;
  if (!s.httpClient) {
    // Rounded up to whole milliseconds, so a fractional configured value never shortens the
    // window; the client itself replaces zero or negative with its default.
    s.httpClient = std::make_shared<const HTTPClient>(HTTPClientOptions{
        .stallTimeout = std::chrono::ceil<std::chrono::milliseconds>(config::App().Installer.StallTimeout)});
  }
  if (s.signingKey.empty()) s.signingKey = BuiltInSigningKey();
  if (!s.clock) s.clock = orvane::cron::SystemClock();
  // Made after the clock default, so the scheduler runs on the same clock the settings hold.
  if (!s.scheduler) s.scheduler = std::make_shared<orvane::cron::Scheduler>(s.clock);
  if (!s.installedVersion) s.installedVersion = config::GetPackageVersion;
  return s;
}

Option WithInstallingVersion(std::function<void(const std::string& version)> announce) {
  return [announce = std::move(announce)](ServiceSettings& s) { s.installingVersion = announce; };
}

std::unique_ptr<serviceImpl> newService(const std::vector<Option>& options) {
  return std::make_unique<serviceImpl>(serviceSettings(options));
}

// serviceImpl converts to its Installer base here, so the launcher reaches only Install.
std::unique_ptr<Installer> NewInstaller(const std::vector<Option>& options) { return newService(options); }

}  // namespace tarn::services::selfupdate
