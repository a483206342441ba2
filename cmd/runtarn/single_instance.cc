/*
 * Claims the single-instance name `self`, then refuses to run while any name in `children` is
 * held. The claim is made first, so a second launcher fails on the claim itself and never reaches
 * the children. Each refusal or failure is logged, any claim already made is closed, and null is
 * returned.
 */
#include "cmd/runtarn/single_instance.h"

#include "cmd/runtarn/report.h"

namespace runtarn {

namespace si = tarn::singleinstance;

std::unique_ptr<si::Enforcer> singleInstanceEnforcer(const orvane::slog::Logger& logger) {
  return singleInstanceEnforcerFor(logger, "runtarn", {"tarn", "tarnsuper"});
}

std::unique_ptr<si::Enforcer> singleInstanceEnforcerFor(const orvane::slog::Logger& logger, const std::string& self,
                                                        std::initializer_list<std::string> children) {
  std::unique_ptr<si::Enforcer> enforcer = si::NewEnforcer(self);
  if (auto r = enforcer->Enforce(); !r) {
    if (r.error().Is(si::AlreadyRunningError())) {
      logPrintError(logger, "already running");
    } else {
      logPrintError(logger, "couldn't enforce single instance", {{"error", r.error()}});
    }
    return nullptr;
  }
  // Children are checked in list order, and the first one that is held or cannot be checked ends
  // the loop.
  for (const std::string& child : children) {
    auto running = si::IsRunning(child);
    if (!running) {
      (void)enforcer->Close();
      logPrintError(logger, "couldn't check child run status", {{"error", running.error()}, {"child", child}});
      return nullptr;
    }
    if (*running) {
      (void)enforcer->Close();
      logPrintError(logger, "already running", {{"child", child}});
      return nullptr;
    }
  }
  return enforcer;
}

}  // namespace runtarn
