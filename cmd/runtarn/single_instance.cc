#include "cmd/runtarn/single_instance.h"

#include "cmd/runtarn/launcher.h"

namespace runtarn {

namespace si = tarn::singleinstance;

std::unique_ptr<si::Enforcer> singleInstanceEnforcer() {
  return singleInstanceEnforcerFor("runtarn", {"tarn", "tarnsuper"});
}

std::unique_ptr<si::Enforcer> singleInstanceEnforcerFor(const std::string& self,
                                                        std::initializer_list<std::string> children) {
  std::unique_ptr<si::Enforcer> enforcer = si::NewEnforcer(self);
  if (auto r = enforcer->Enforce(); !r) {
    if (r.error().Is(si::AlreadyRunningError())) {
      logPrintError("already running");
    } else {
      logPrintError("couldn't enforce single instance", {{"error", r.error()}});
    }
    return nullptr;
  }
  for (const std::string& child : children) {
    auto running = si::IsRunning(child);
    if (!running) {
      (void)enforcer->Close();
      logPrintError("couldn't check child run status", {{"error", running.error()}, {"child", child}});
      return nullptr;
    }
    if (*running) {
      (void)enforcer->Close();
      logPrintError("already running", {{"child", child}});
      return nullptr;
    }
  }
  return enforcer;
}

}  // namespace runtarn
