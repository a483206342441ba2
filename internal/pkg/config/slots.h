// The slots behind the configuration's process-wide singletons. App(), Runtime()
// and GetPackageVersion() fill them lazily and once; apart from their own files
// only the test seam (config_testing.h) reaches them.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "orvane-common/errs/errs.h"

namespace tarn::config {

struct LoadedAppConfig;
class RuntimeConfig;

namespace internal {

// A lazily filled slot: readers take the shared lock and return at once when it is
// set; only the first creation takes the exclusive lock, and checks again.
template <class T>
struct Slot {
  std::shared_mutex mu;
  std::unique_ptr<T> value;

  template <class Make>
  T& Get(Make make) {
    {
      std::shared_lock lock(mu);
      if (value) return *value;
    }
    std::unique_lock lock(mu);
    if (!value) value = make();
    return *value;
  }
};

Slot<LoadedAppConfig>& appConfigSlot();
Slot<RuntimeConfig>& runtimeSlot();
Slot<orvane::errs::Result<std::string>>& packageVersionSlot();

}  // namespace internal
}  // namespace tarn::config
