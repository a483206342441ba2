// The test seam of the current environment, and other test support. Test targets only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/pkg/env/env.h"

namespace tarn::env::testing {

// The current environment is a process-wide singleton that platform detection
// sets at start-up. A test gives itself its own for a scope: Env() answers from
// `e` (or from what Set names later), and at the end of the scope the environment
// from before comes back. `e` must outlive the scope. Scopes nest; they must not
// overlap otherwise.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& e) : saved_(&Env()) { SetEnv(e); }
  ~ScopedEnvironment() { SetEnv(*saved_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const Environment& e) { SetEnv(e); }

 private:
  const Environment* saved_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnvVar() { apply(old_); }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tarn::env::testing
