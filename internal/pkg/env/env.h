// The host's platform environment: every host-specific path, address and URL is
// asked of the current Environment by a symbolic key.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-common/errs/errs.h"

namespace tarn::env {

// Distinct key types, so a path key cannot be passed where an address key is expected.
// Keys are compared as exact, case-sensitive texts; they are never stored.
template <class Tag>
class Key {
 public:
  constexpr explicit Key(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }
  friend constexpr bool operator==(Key a, Key b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;
};
struct PathTag {};
struct AddressTag {};
struct URLTag {};
using Path = Key<PathTag>;
using Address = Key<AddressTag>;
using URL = Key<URLTag>;

inline constexpr Path kRootDir{"RootDir"};
inline constexpr Path kLogDir{"LogDir"};
inline constexpr Path kTempDir{"TempDir"};
inline constexpr Path kShareDir{"ShareDir"};
inline constexpr Path kVarStateDir{"VarStateDir"};
inline constexpr Path kVarRunDir{"VarRunDir"};
inline constexpr Path kInternalBinDir{"InternalBinDir"};
inline constexpr Path kReadOnlyDataDir{"ReadOnlyDataDir"};

inline constexpr Address kAPIServerListenAddress{"APIServerListenAddress"};
inline constexpr Address kWebServerListenAddress{"WebServerListenAddress"};
inline constexpr Address kGatewayAPIServerListenAddress{"GatewayAPIServerListenAddress"};
inline constexpr Address kManagerListenAddress{"ManagerListenAddress"};

inline constexpr URL kTovelAppAPIBaseURL{"TovelAppAPIBaseURL"};
inline constexpr URL kBrennicAPIBaseURL{"BrennicAPIBaseURL"};

// Raised for a key that does not exist: a programming error, not a runtime failure.
// Its what() is "unknown path: <key>" (or address / URL).
class UnknownKeyError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual orvane::errs::Result<std::string> Address(env::Address key) const = 0;
  virtual std::string GroupName() const = 0;
  virtual std::string Path(env::Path key) const = 0;
  virtual std::string Platform() const = 0;
  virtual std::vector<std::string> SupplementaryGroupNames() const = 0;
  virtual orvane::errs::Result<std::string> URL(env::URL key) const = 0;
  virtual std::string UserName() const = 0;
  virtual std::string WebPathPrefix() const = 0;
};

// The generic Linux host; every platform variant extends it.
class DefaultEnvironment : public Environment {
 public:
  orvane::errs::Result<std::string> Address(env::Address key) const override;
  std::string GroupName() const override;
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
  std::vector<std::string> SupplementaryGroupNames() const override;
  orvane::errs::Result<std::string> URL(env::URL key) const override;
  std::string UserName() const override;
  std::string WebPathPrefix() const override;
};

// The current environment; stores the default one when none was set. Tests give
// themselves their own with testing::ScopedEnvironment (env_testing.h).
const Environment& Env();
// Replaces the current environment. Only platform detection calls it, at start-up.
void SetEnv(const Environment& e);

// Directory layouts shared by several appliances. Both resolve the key in the
// default environment first, so an unknown key fails the same way everywhere.

// Installed under /opt/orvane/tarn; the root, logs and temporary files stay in place.
std::string OptInstallPath(env::Path key);
// Everything except the root lives under /mnt/persistent/orvane.
std::string PersistentPath(env::Path key);

}  // namespace tarn::env
