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

class serviceImpl : public Installer {
 public:
  serviceImpl() = default;
  serviceImpl(const serviceImpl&) = delete;
  serviceImpl& operator=(const serviceImpl&) = delete;

  // One installation attempt; whatever fails in it, running out of memory included,
  // is its returned error.
  [[nodiscard]] errs::Status Install(const ctx::Context& c) override;

  // The main lock, part of the object.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  // The shared side of the main lock as a plain lockable.
  class SharedView {
   public:
    explicit SharedView(serviceImpl& s) : s_(s) {}
    void lock() { s_.lock_shared(); }
    void unlock() { s_.unlock_shared(); }

   private:
    serviceImpl& s_;
  };
  SharedView RLocker() { return SharedView(*this); }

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
  [[nodiscard]] errs::Result<std::string> getPackage(const ctx::Context& c, const packageInfo& info) const;
  // The signing key, parsed anew on each call.
  [[nodiscard]] errs::Result<crypto::PublicKey> publicKey() const;

  // Scheduled update checks and in-place update (update.cc).
  // Runs the update job on its schedule, a check every 10 minutes and the rescheduling
  // on update configuration changes until `c` ends; returns once a running job ended.
  [[nodiscard]] errs::Status Run(const ctx::Context& c);
  // One check of the package index, at once, within 10 seconds.
  [[nodiscard]] errs::Status CheckNow(const ctx::Context& c);
  // The update job's next activation (after a pause, when paused), or the zero time.
  orvane::cron::Time NextCheck();
  // Whether checks may be paused now, and the latest time a pause may last until.
  std::pair<bool, orvane::cron::Time> CanPause() const;
  // Whether this process started an update, and its version.
  std::pair<bool, std::string> InProgress() const;
  // Whether the index of the last check names another version than the installed one.
  [[nodiscard]] errs::Result<AvailableUpdate> UpdateAvailable();
  // Fetches the index and, for another version, gets the package and starts its
  // helpers/update; true when the program was started.
  [[nodiscard]] errs::Result<bool> Update(const ctx::Context& c);
  // Adds or replaces the update job with the configured (or default) schedule.
  [[nodiscard]] errs::Status schedule(const ctx::Context& c);
  [[nodiscard]] errs::Status check(const ctx::Context& c);

  // Fields, set by the options and the constructor only (except where a lock says).
  std::shared_ptr<const orvane::commander::Factory> commanderFactory;
  int64_t cronID = -1;  // the scheduled update job; guarded by the main lock
  std::string downloadHost;
  std::shared_ptr<const HTTPClient> httpClient;
  std::optional<packageInfo> latest;  // the last index seen by a check; main lock
  orvane::slog::Logger logger;
  std::unique_ptr<orvane::cron::Scheduler> sched;  // runs the update job; not started before Run
  std::shared_ptr<super::Service> superService;  // starts update programs; may stay empty
  std::string version;  // the update this process started; guarded by versionMutex
  mutable std::shared_mutex versionMutex;
  std::string signingKey;  // PEM; the built-in key unless an option set another
  std::shared_ptr<orvane::cron::Clock> clock;  // of the schedule, pauses and timestamps
  std::function<errs::Result<std::string>()> installedVersion;
  std::function<void(const std::string& version)> installingVersion;  // may stay empty

 private:
  // Install without its guard against exceptions.
  [[nodiscard]] errs::Status install(const ctx::Context& c);

  mutable std::shared_mutex mu_;
};

}  // namespace tarn::services::selfupdate
