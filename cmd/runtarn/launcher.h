// The launcher: one object that main builds from its dependencies and that runs
// the start-up, the supervision loop, the daemon runs and service enabling.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cmd/runtarn/counter.h"
#include "cmd/runtarn/enable_service.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "orvane-common/backoff/backoff.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/slog/slog.h"

namespace orvane::rotfile {
class Writer;
}

namespace runtarn {

class SignalTask;

// How the daemon is run, from the command line.
struct RunOptions {
  bool overlay = false;
  bool privilegeSeparation = true;
};

// How one run of the daemon ended, for the supervision loop.
enum class RunResult {
  kStoppedCleanly,  // the child ended with 0 after the launcher asked it to stop
  kFailure,         // it failed to start, ended on its own, or ended badly
  kOverlayFailed,   // the process image could not be replaced
  kNotStarted,      // a stop came before the overlay: nothing was run
};

// What the supervision loop carries from one pass to the next.
struct Supervision {
  counter failureCounter;
  // True while the installed daemon is believed usable without installing first.
  bool daemonOK = false;
  // The task taking SIGTERM, which an overlay retires so that a SIGTERM arriving
  // from then on stays pending for the daemon; none in tests without one.
  SignalTask* signals = nullptr;
};

// Makes the installer for one installation attempt, logging on the given logger
// and telling the service manager, through the notifier, which version it fetches.
using InstallerFactory = std::function<std::unique_ptr<tarn::services::selfupdate::Installer>(
    const orvane::slog::Logger&, const orvane::notify::Notifier&)>;

class Launcher {
 public:
  struct Deps {
    orvane::slog::Logger logger;
    // Closes the launcher's log file; null when logging fell back to standard error.
    std::shared_ptr<orvane::rotfile::Writer> logCloser;
    orvane::backoff::Policy restartPolicy;
    InstallerFactory installers;
    // The time a stopped daemon is given before SIGKILL, plus one second.
    std::chrono::nanoseconds stopTimeout{};
    ServiceManager serviceManager;
    // Told each phase (pausing, installing, running, stopping); by default one that
    // sends nothing, as without a service manager's socket.
    std::shared_ptr<const orvane::notify::Notifier> notifier = std::make_shared<const orvane::notify::Notifier>();
    // Ends the whole run: SIGTERM, or a failed overlay. Any task may cancel it.
    orvane::ctx::Context rootContext = orvane::ctx::Context::Background();
    orvane::ctx::CancelFunc rootCancel = [] {};
  };

  explicit Launcher(Deps deps) : deps_(std::move(deps)) {}

  // Runs the launcher with its whole argument vector: the start-up record, the
  // command line, the one-shot actions and refusals, and the supervision; the
  // process exit status.
  int main2(std::span<const std::string> args) const;

  // The supervision's first state: whether the installed daemon may run without
  // installing first, and the failure counter (in a file in overlay mode), with the
  // previous overlay run judged by the exit status it left.
  Supervision armSupervision(const RunOptions& opts) const;
  // Runs install/run passes on `s` until the root context ends, telling the service
  // manager each phase; 0 when the daemon is believed usable at the end, else 1.
  int mainLoop(Supervision& s, const RunOptions& opts) const;
  // Installs the newest package with a fresh installer; true on success.
  bool installDaemon() const;
  // Runs the daemon once. An overlay first retires `signals`, when given, and
  // then looks at the root context one last time.
  RunResult runDaemon(const RunOptions& opts, SignalTask* signals = nullptr) const;
  // Enables the TARN service (the enable-service flag).
  [[nodiscard]] orvane::errs::Status enableService() const;

  // Starts the task that ends the root context on the first SIGTERM and tells the
  // service manager that a stop began (entry.h).
  [[nodiscard]] orvane::errs::Result<std::unique_ptr<SignalTask>> startSignalTask() const;
  // Closes the launcher's log file, when there is one.
  void closeLog() const;

  const orvane::slog::Logger& logger() const { return deps_.logger; }
  const orvane::notify::Notifier& notifier() const { return *deps_.notifier; }
  // Logs at error level and writes "Error: <msg>\n" to standard error.
  void logPrintError(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs = {}) const;
  // Logs at warn level and writes "Warning: <msg>\n" to standard error.
  void logPrintWarning(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs = {}) const;

 private:
  bool pauseAfterFailures(int64_t failures) const;

  Deps deps_;
};

}  // namespace runtarn
