// The self-update service: finds the newest package on the download host, gets it
// in one streaming pass (verify, decrypt, unpack) and runs its installation program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/pkg/config/stage.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "internal/pkg/services/selfupdate/http_client.h"
#include "internal/pkg/services/selfupdate/package_dir.h"
#include "internal/pkg/services/selfupdate/update.h"
#include "orvane-common/cron/scheduler.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/slog/slog.h"
#include "orvane-common/sys/sys.h"

namespace tarn::services::super {
class Service;
}

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;
namespace ctx = orvane::ctx;

// The package index record of "current.json".
struct packageInfo {
  std::string FileName;  // "filename": the newest package, beside the index
  std::string Version;   // "version": compared as plain text

  // Packages named "*.enc" (exact letter case) are encrypted.
  bool isEncrypted() const;
};

// Decodes one JSON value from `src`, reading only as far as the value goes. Keys
// match without regard to letter case; other keys are ignored; null leaves a field
// empty. Running out of memory is a decoding error like any other.
[[nodiscard]] errs::Result<packageInfo> decodePackageInfo(orvane::sys::Reader& src);

// At most this much of a signature file is read.
inline constexpr size_t kMaxSignatureSize = 1 << 20;
// A package index longer than this is refused: it is read before anything vouches for it.
inline constexpr size_t kMaxIndexSize = 1 << 20;

// The self-update service object. It plays two roles: the launcher's Installer
// (Install) and the daemon's Updater (update.h). The operations below them are the
// package steps both roles share. Its settings are fixed at construction; what
// changes later has its own lock.
class serviceImpl final : public Installer, public Updater {
 public:
  explicit serviceImpl(ServiceSettings settings);
  serviceImpl(const serviceImpl&) = delete;
  serviceImpl& operator=(const serviceImpl&) = delete;

  // Installer: one installation attempt; whatever fails in it, running out of
  // memory included, is its returned error.
  [[nodiscard]] errs::Status Install(const ctx::Context& c) override;

  // Updater (update.cc).
  [[nodiscard]] errs::Status Run(const ctx::Context& c) override;
  [[nodiscard]] errs::Status CheckNow(const ctx::Context& c) override;
  orvane::cron::Time NextCheck() override;
  std::pair<bool, orvane::cron::Time> CanPause() const override;
  std::pair<bool, std::string> InProgress() const override;
  [[nodiscard]] errs::Result<AvailableUpdate> UpdateAvailable() override;
  [[nodiscard]] errs::Result<bool> Update(const ctx::Context& c) override;
  // Adds or replaces the update job with the configured (or default) schedule.
  [[nodiscard]] errs::Status schedule(const ctx::Context& c);
  [[nodiscard]] errs::Status check(const ctx::Context& c);

  // The URL of a file of `stage`'s download directory, with a fresh timestamp query.
  std::string buildURLWithStage(const std::string& fileName, config::Stage stage) const;
  // buildURLWithStage with the stage of the runtime configuration.
  std::string buildURL(const std::string& fileName) const;
  // Sends a GET and returns the open body of a 200 answer; the caller closes it.
  [[nodiscard]] errs::Result<std::unique_ptr<HTTPResponse>> startDownload(const ctx::Context& c,
                                                                          const std::string& url) const;
  // A whole small file of `stage`, cut to its first `limit` bytes.
  [[nodiscard]] errs::Result<std::string> downloadFile(const ctx::Context& c, const std::string& fileName,
                                                       config::Stage stage, size_t limit) const;
  // The package index of the current stage, retried until it arrives or `c` ends. A
  // transfer that fails or passes kMaxIndexSize is retried; an index that is not
  // valid JSON is not.
  [[nodiscard]] errs::Result<packageInfo> getLatestPackageInfo(const ctx::Context& c) const;
  // Downloads, verifies, decrypts and unpacks the package in one pass into a new
  // private directory, which the caller owns. On failure nothing is left behind.
  [[nodiscard]] errs::Result<PackageDir> getPackage(const ctx::Context& c, const packageInfo& info) const;
  // The signing key, parsed anew on each call.
  [[nodiscard]] errs::Result<crypto::PublicKey> publicKey() const;

 private:
  // Install without its guard against exceptions.
  [[nodiscard]] errs::Status install(const ctx::Context& c);

  const std::shared_ptr<const orvane::commander::Factory> commanderFactory_;
  const std::string downloadHost_;
  const std::shared_ptr<const HTTPClient> httpClient_;
  const orvane::slog::Logger logger_;
  const std::shared_ptr<orvane::cron::Scheduler> sched_;  // runs the update job; not started before Run
  const std::shared_ptr<super::Service> superService_;  // starts update programs; may be empty
  const std::string signingKey_;  // PEM
  const std::shared_ptr<orvane::cron::Clock> clock_;  // of the schedule, pauses and timestamps
  const std::function<errs::Result<std::string>()> installedVersion_;
  const std::function<void(const std::string& version)> installingVersion_;  // may be empty

  // The main lock: guards cronID_, latest_ and the scheduler's job.
  mutable std::shared_mutex mu_;
  int64_t cronID_ = -1;  // the scheduled update job; -1 while none
  std::optional<packageInfo> latest_;  // the last index seen by a check
  mutable std::shared_mutex versionMu_;  // guards version_
  std::string version_;  // the update this process started; empty while none
};

// A service with the options applied in order and defaults for what they left empty.
std::unique_ptr<serviceImpl> newService(const std::vector<Option>& options = {});

}  // namespace tarn::services::selfupdate
