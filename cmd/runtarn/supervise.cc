#include "cmd/runtarn/supervise.h"

#include <cstddef>
#include <memory>

#include "cmd/runtarn/launcher.h"
#include "cmd/runtarn/phase_status.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "orvane-common/ctx/ctx.h"

namespace runtarn {

namespace ctx = orvane::ctx;
namespace notify = orvane::notify;

namespace {

// Pauses before a pass after n consecutive failures; false when the root context
// ended first.
bool pauseAfterFailures(const ctx::Context& rootContext, int64_t n, const notify::Notifier& notifier) {
  State& st = state();
  const auto d = st.restartPolicy.Duration(static_cast<size_t>(n - 1));
  st.logger.Debug("taking a break", {{"duration", d}, {"failures", n}});
  // A lost notification changes nothing here, and neither do the others below.
  (void)notifier.Status(pausingStatus(d, n));
  return static_cast<bool>(ctx::Sleep(rootContext, d));
}

}  // namespace

int mainLoop(const ctx::Context& rootContext, const RunOptions& opts, const notify::Notifier& notifier) {
  State& st = state();
  while (!rootContext.Done()) {
    if (const int64_t n = st.failureCounter.get(); n > 0 && !pauseAfterFailures(rootContext, n, notifier)) {
      break;
    }
    if (!st.daemonOK) st.daemonOK = installDaemon(rootContext, notifier);
    if (st.daemonOK) {
      const RunResult result = runDaemon(rootContext, opts, notifier);
      st.daemonOK = result == RunResult::kStoppedCleanly;
      if (result == RunResult::kOverlayFailed) {
        st.rootCancel();
        break;
      }
    }
    // Both report their own failures; the count in memory is right either way.
    if (st.daemonOK) {
      (void)st.failureCounter.reset();
    } else {
      (void)st.failureCounter.increment();
    }
  }
  return st.daemonOK ? 0 : 1;
}

bool installDaemon(const ctx::Context& rootContext, const notify::Notifier& notifier) {
  (void)notifier.Status(installingStatus());
  if (const Installer& replaced = state().installer) return replaced(rootContext);
  // A fresh service per attempt, so nothing of a failed attempt carries over.
  namespace selfupdate = tarn::services::selfupdate;
  std::unique_ptr<selfupdate::Installer> service = selfupdate::NewInstaller(
      {selfupdate::WithLogger(state().logger), selfupdate::WithInstallingVersion([&notifier](const std::string& v) {
         (void)notifier.Status(installingStatus(v));
       })});
  return static_cast<bool>(service->Install(rootContext));
}

}  // namespace runtarn
