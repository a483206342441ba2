// The supervision loop: pause after failures, install when needed, run the daemon.
#include <cstddef>
#include <memory>

#include "cmd/runtarn/launcher.h"
#include "cmd/runtarn/phase_status.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "orvane-common/ctx/ctx.h"

namespace runtarn {

namespace ctx = orvane::ctx;

// Pauses before a pass after `failures` consecutive failures; false when the root
// context ended first.
bool Launcher::pauseAfterFailures(int64_t failures) const {
  const auto d = deps_.restartPolicy.Duration(static_cast<size_t>(failures - 1));
  deps_.logger.Debug("taking a break", {{"duration", d}, {"failures", failures}});
  // A lost notification changes nothing here, and neither do the others below.
  (void)notifier().Status(pausingStatus(d, failures));
  return static_cast<bool>(ctx::Sleep(deps_.rootContext, d));
}

int Launcher::mainLoop(Supervision& s, const RunOptions& opts) const {
  while (!deps_.rootContext.Done()) {
    if (const int64_t n = s.failureCounter.get(); n > 0 && !pauseAfterFailures(n)) break;
    if (!s.daemonOK) s.daemonOK = installDaemon();
    if (s.daemonOK) {
      const RunResult result = runDaemon(opts, s.signals);
      // Stopped before anything ran: the daemon is as usable as before, and
      // nothing happened that counts for or against it.
      if (result == RunResult::kNotStarted) break;
      s.daemonOK = result == RunResult::kStoppedCleanly;
      if (result == RunResult::kOverlayFailed) {
        deps_.rootCancel();
        break;
      }
    }
    // Both report their own failures; the count in memory is right either way.
    if (s.daemonOK) {
      (void)s.failureCounter.reset();
    } else {
      (void)s.failureCounter.increment();
    }
  }
  return s.daemonOK ? 0 : 1;
}

bool Launcher::installDaemon() const {
  (void)notifier().Status(installingStatus());
  // A fresh installer per attempt, so nothing of a failed attempt carries over.
  std::unique_ptr<tarn::services::selfupdate::Installer> installer = deps_.installers(deps_.logger, notifier());
  return static_cast<bool>(installer->Install(deps_.rootContext));
}

}  // namespace runtarn
