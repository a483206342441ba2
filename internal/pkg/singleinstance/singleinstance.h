// One running instance per program name, held by a name in the Linux abstract
// socket namespace. The kernel frees the name when its holder ends, however it
// ends, so no stale lock can be left behind.
#pragma once

#include <memory>
#include <string>

#include "orvane-common/errs/errs.h"

namespace tarn::singleinstance {

// Another process holds the name; compared with Error::Is, also when wrapped.
const orvane::errs::Error& AlreadyRunningError();

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  // Releases the claim; nothing to do when none is held.
  [[nodiscard]] virtual orvane::errs::Status Close() = 0;
  // Claims the name: AlreadyRunningError when another process holds it.
  [[nodiscard]] virtual orvane::errs::Status Enforce() = 0;
};

// An enforcer for the program called `name`; it claims nothing until Enforce.
std::unique_ptr<Enforcer> NewEnforcer(std::string name);

// Whether the program called `name` holds its name now. The test briefly
// claims the name itself, so the holder-to-be may find it taken at that instant.
[[nodiscard]] orvane::errs::Result<bool> IsRunning(const std::string& name);

// "@/var/run/<name>-is-running.sock"; the "@" stands for the abstract namespace.
std::string socketPath(const std::string& name);

}  // namespace tarn::singleinstance
