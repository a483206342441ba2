// The launcher's entry: process set-up, the start-up record, the command line,
// the one-shot actions and refusals, and the hand-over to the supervision loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/runtarn/launcher.h"
#include "internal/pkg/version/version.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/slog/slog.h"

namespace runtarn {

// Process-level set-up that must precede every thread: SIGTERM blocked (the
// signal task receives it through a descriptor), SIGPIPE given a do-nothing
// handler (a broken pipe becomes an EPIPE error, while programs we exec still
// get the default action), and programming errors shown on standard error.
void setUpProcess();

// The base name of the running executable, or "tarn" when it cannot be found.
std::string programName();

// The production launcher: the restart policy, the logger from the application
// configuration (a problem with it is reported, and logging falls back to standard
// error), the self-update installer, the configured stop timeout, the host's
// service manager, the notifier for `notifySocket` (the value of NOTIFY_SOCKET; a
// value it cannot use is reported as a warning and gives one that sends nothing)
// and a fresh root context.
Launcher initialize(std::optional<std::string_view> notifySocket);

// The installer the supervision loop uses: a fresh self-update service, which tells
// `notifier` the version it is about to fetch.
std::unique_ptr<tarn::services::selfupdate::Installer> newSelfUpdateInstaller(
    const orvane::slog::Logger& logger, const orvane::notify::Notifier& notifier);

// Everything the start-up record says, gathered before it is written.
struct StartInfo {
  std::vector<std::string> args;
  tarn::version::Version version;
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string platform;
  std::string stage;
  std::vector<std::string> appConfigFiles;
  // The proxy variables that are set (even to an empty value), in order.
  std::vector<std::pair<std::string, std::string>> proxyEnv;
};

// The start-up record's attributes in their fixed order, proxy credentials masked.
orvane::slog::Attrs startAttrs(const StartInfo& info);

// A proxy setting with its credentials replaced by "xxxxx" (a password, or a user
// name given alone, whatever characters they hold), so the log never holds them; a
// value without an '@' before which credentials could stand is returned unchanged.
std::string redactProxyCredentials(std::string_view value);

// The task that turns the first SIGTERM into the end of the root context. SIGTERM
// must already be blocked in every thread. Later SIGTERMs stay blocked and pending,
// so they neither stop the launcher nor do anything else.
class SignalTask {
 public:
  // Subscribes to SIGTERM and starts waiting for it or for the end of `root`.
  // On SIGTERM it ends `root` and tells `notifier`, which must outlive the task,
  // that a stop began which may take `stopTimeout` (the launcher's stop timeout).
  [[nodiscard]] static orvane::errs::Result<std::unique_ptr<SignalTask>> Start(
      orvane::ctx::Context root, orvane::ctx::CancelFunc cancel, orvane::slog::Logger logger,
      const orvane::notify::Notifier& notifier, std::chrono::nanoseconds stopTimeout);
  // Ends the root context and waits for the task.
  ~SignalTask();

  // Stops taking SIGTERM, leaving the root context as it is; returns once the
  // task is gone. A SIGTERM that arrives later stays pending, for the program
  // that replaces the launcher's image.
  void StopTaking();

  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  struct Impl;
  explicit SignalTask(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtarn
