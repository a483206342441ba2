// The test seam of the configuration's process-wide singletons. Test targets only.
//
// App(), Runtime() and GetPackageVersion() are lazily created singletons that
// never change once made. A test that needs its own gives itself one for a scope
// with the type of the same name below: within the scope the singleton is made
// anew on first use (against the current environment, see env_testing.h), Reload()
// makes it anew once more, and at the end of the scope the one from before comes
// back. Whatever was made within a scope lives until the process ends, so
// references taken there stay valid. Scopes nest; they must not overlap otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/runtime.h"
#include "internal/pkg/config/slots.h"
#include "orvane-common/errs/errs.h"

namespace tarn::config::testing {

// The shape shared by the three seams: one slot's content set aside for a scope.
template <class T, internal::Slot<T>& (*slotOf)()>
class ScopedSingleton {
 public:
  ScopedSingleton() { saved_ = exchange(nullptr); }
  ~ScopedSingleton() { keep(exchange(std::move(saved_))); }
  ScopedSingleton(const ScopedSingleton&) = delete;
  ScopedSingleton& operator=(const ScopedSingleton&) = delete;

  // The next use makes the singleton anew.
  void Reload() { keep(exchange(nullptr)); }

 protected:
  // Puts `value` in the slot (none: made on next use) and gives back what was there.
  static std::unique_ptr<T> exchange(std::unique_ptr<T> value) {
    internal::Slot<T>& slot = slotOf();
    std::unique_lock lock(slot.mu);
    std::swap(slot.value, value);
    return value;
  }

 private:
  static void keep(std::unique_ptr<T> old) {
    static std::mutex mu;
    static std::vector<std::unique_ptr<T>> kept;
    std::lock_guard lock(mu);
    if (old) kept.push_back(std::move(old));
  }

  std::unique_ptr<T> saved_;
};

// App(): loaded anew from the current environment's documents.
using ScopedAppConfig = ScopedSingleton<LoadedAppConfig, internal::appConfigSlot>;

// Runtime(): loaded anew from App().RuntimeConfigFile.
using ScopedRuntimeConfig = ScopedSingleton<RuntimeConfig, internal::runtimeSlot>;

// GetPackageVersion(): read anew from the state directory, or the result Set gives.
class ScopedPackageVersion : public ScopedSingleton<orvane::errs::Result<std::string>,
                                                    internal::packageVersionSlot> {
 public:
  void Set(orvane::errs::Result<std::string> version) {
    Reload();
    (void)exchange(std::make_unique<orvane::errs::Result<std::string>>(std::move(version)));
  }
};

}  // namespace tarn::config::testing
