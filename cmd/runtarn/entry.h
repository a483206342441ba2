// The launcher's entry: process set-up, the start-up record, the command line,
// the one-shot actions and refusals, and the hand-over to the supervision loop.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Builds the restart policy and the process logger.
void initialize();

// The notifier for the value of NOTIFY_SOCKET (none: one that sends nothing).
// A value it cannot use is reported as a warning and gives one that sends nothing.
orvane::notify::Notifier openNotifier(std::optional<std::string_view> notifySocket);

// Runs the launcher with its whole argument vector, telling the service manager
// through `notifier`; the process exit status.
int main2(std::span<const std::string> args, const orvane::notify::Notifier& notifier);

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
  // On SIGTERM it tells `notifier`, which must outlive the task, that a stop began.
  [[nodiscard]] static orvane::errs::Result<std::unique_ptr<SignalTask>> Start(
      orvane::ctx::Context root, orvane::ctx::CancelFunc cancel, orvane::slog::Logger logger,
      const orvane::notify::Notifier& notifier);
  // Ends the root context and waits for the task.
  ~SignalTask();

  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  struct Impl;
  explicit SignalTask(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtarn
