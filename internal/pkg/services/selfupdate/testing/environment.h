// An Environment whose every path lies below one root directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::services::selfupdate::testing {

// Paths: RootDir is the root; LogDir /log, TempDir /tmp, ShareDir /share,
// VarStateDir /state, VarRunDir /run, InternalBinDir /bin, ReadOnlyDataDir /etc below it.
class RootedEnvironment : public env::Environment {
 public:
  std::string root;

  orvane::errs::Result<std::string> Address(env::Address) const override { return std::string(); }
  std::string GroupName() const override { return "tarn"; }
  std::string Path(env::Path key) const override {
    static const std::pair<std::string_view, const char*> kPaths[] = {
        {"RootDir", ""},       {"LogDir", "/log"},          {"TempDir", "/tmp"},
        {"ShareDir", "/share"}, {"VarStateDir", "/state"},   {"VarRunDir", "/run"},
        {"InternalBinDir", "/bin"}, {"ReadOnlyDataDir", "/etc"},
    };
    for (const auto& [name, sub] : kPaths) {
      if (name == key.name()) return root + sub;
    }
    throw env::UnknownKeyError("unknown path: " + std::string(key.name()));
  }
  std::string Platform() const override { return "test"; }
  std::vector<std::string> SupplementaryGroupNames() const override { return {}; }
  orvane::errs::Result<std::string> URL(env::URL) const override { return std::string(); }
  std::string UserName() const override { return "tarn"; }
  std::string WebPathPrefix() const override { return "/tarn"; }
};

}  // namespace tarn::services::selfupdate::testing
