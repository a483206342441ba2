// Test support: a temporary directory and an Environment whose paths point into it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/pkg/env/env.h"
#include "internal/pkg/env/env_testing.h"

namespace tarn::config::testing {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/<name>, creating parent directories; returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Answers from its maps; keys missing there raise UnknownKeyError like the real ones.
class FakeEnvironment : public env::Environment {
 public:
  // Paths under `root`; the generic host's addresses with 192.0.2.7 as outbound address.
  explicit FakeEnvironment(const std::string& root);

  orvane::errs::Result<std::string> Address(env::Address key) const override;
  std::string GroupName() const override { return group; }
  std::string Path(env::Path key) const override;
  std::string Platform() const override { return platform; }
  std::vector<std::string> SupplementaryGroupNames() const override { return groups; }
  orvane::errs::Result<std::string> URL(env::URL key) const override;
  std::string UserName() const override { return user; }
  std::string WebPathPrefix() const override { return webPathPrefix; }

  std::map<std::string, std::string, std::less<>> paths;
  std::map<std::string, orvane::errs::Result<std::string>, std::less<>> addresses;
  std::map<std::string, orvane::errs::Result<std::string>, std::less<>> urls;
  std::string user = "tarn", group = "tarn", platform = "fake", webPathPrefix = "/tarn";
  std::vector<std::string> groups;
};

// The environment's own test seam.
using env::testing::ScopedEnvironment;

// Sets (or with nullptr unsets) a process environment variable for one scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value);
  ~ScopedEnvVar();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tarn::config::testing
