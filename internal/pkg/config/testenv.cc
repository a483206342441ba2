/*
 * Test helpers. TempDir makes a unique directory under TMPDIR, or /tmp when TMPDIR is unset or
 * empty, and deletes it with its contents on destruction. FakeEnvironment answers from public maps
 * that tests can edit. ScopedEnvVar sets or unsets a process variable and restores the earlier
 * state when it goes out of scope.
 */
#include "internal/pkg/config/testenv.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarn::config::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/config-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl's buffer, so afterwards tmpl holds the created path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string full = path_ + "/" + name;
  // Creates the parent directories for nested names such as "a/b.yaml"; an existing file is
  // truncated.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  return full;
}

// With root "/root", LogDir is "/root/log" and VarRunDir "/root/state/run".
FakeEnvironment::FakeEnvironment(const std::string& root)
    : paths{{"RootDir", root},
            {"LogDir", root + "/log"},
            {"TempDir", root + "/tmp"},
            {"VarStateDir", root + "/state"},
            {"VarRunDir", root + "/state/run"},
            {"ReadOnlyDataDir", root + "/share"}},
      addresses{{"APIServerListenAddress", ":3335"},
                {"WebServerListenAddress", "127.0.0.1:8288"},
                {"GatewayAPIServerListenAddress", "192.0.2.7:8285"},
                {"ManagerListenAddress", ":8289"}},
      urls{{"BrennicAPIBaseURL", "http://127.0.0.1:8283"}} {}

orvane::errs::Result<std::string> FakeEnvironment::Address(env::Address key) const {
  auto it = addresses.find(key.name());
  // A missing key throws; a key whose entry holds a failed Result returns that failure unchanged.
  if (it == addresses.end()) throw env::UnknownKeyError("unknown address: " + std::string(key.name()));
  return it->second;
}

std::string FakeEnvironment::Path(env::Path key) const {
  auto it = paths.find(key.name());
  if (it == paths.end()) throw env::UnknownKeyError("unknown path: " + std::string(key.name()));
  return it->second;
}

orvane::errs::Result<std::string> FakeEnvironment::URL(env::URL key) const {
  auto it = urls.find(key.name());
  if (it == urls.end()) throw env::UnknownKeyError("unknown URL: " + std::string(key.name()));
  return it->second;
}

ScopedEnvVar::ScopedEnvVar(const char* name, const char* value) : name_(name) {
  // The old value is copied, since the pointer from getenv need not stay valid after setenv.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  // Restores the saved value, or unsets the variable if it did not exist before.
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tarn::config::testing
