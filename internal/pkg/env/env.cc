/*
 * Gives the generic host's answer for every key and keeps the process-wide current environment.
 * DefaultEnvironment maps each known key to a fixed text, to TMPDIR, or, for the gateway keys, to
 * the outbound address plus port 8285; any other key throws UnknownKeyError. Env and SetEnv share
 * one slot guarded by a shared mutex, and Env stores the default on first use. OptInstallPath and
 * PersistentPath resolve the key in the default environment and then prefix the answer; variants
 * build their Path on them.
 */
#include "internal/pkg/env/env.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "internal/pkg/netutil/netutil.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/sys/sys.h"

namespace tarn::env {

namespace errs = orvane::errs;
namespace sys = orvane::sys;

namespace {

constexpr std::string_view kRoot = "/";
constexpr std::string_view kGatewayPort = ":8285";
constexpr std::string_view kOptInstallPrefix = "/opt/orvane/tarn";
constexpr std::string_view kPersistentPrefix = "/mnt/persistent/orvane";

// Every kind builds the same message shape, e.g. kind "path" and key "logdir" give "unknown path:
// logdir".
template <class K>
[[noreturn]] void unknownKey(std::string_view kind, K key) {
  throw UnknownKeyError("unknown " + std::string(kind) + ": " + std::string(key.name()));
}

// An unset TMPDIR and an empty one both give /tmp; any other value is returned verbatim, without
// cleaning.
std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

// Learned anew on every call: the address may change while the process runs.
errs::Result<std::string> hostIP() {
  // The lookup is bounded to 500 ms, and an error from GetOutboundIP is passed back unchanged.
  auto [c, cancel] = orvane::ctx::WithTimeout(orvane::ctx::Context::Background(),
                                              std::chrono::milliseconds(500));
  auto ip = netutil::GetOutboundIP(c);
  cancel();
  return ip;
}

// Holds the environment by pointer without owning it, so whatever SetEnv receives must outlive
// every later Env call.
struct Slot {
  std::shared_mutex mu;
  const Environment* current = nullptr;
};

Slot& slot() {
  static Slot s;
  return s;
}

const DefaultEnvironment& defaultEnvironment() {
  static const DefaultEnvironment e;
  return e;
}

}  // namespace

errs::Result<std::string> DefaultEnvironment::Address(env::Address key) const {
  if (key == kAPIServerListenAddress) return ":3335";
  if (key == kWebServerListenAddress) return "127.0.0.1:8288";
  if (key == kGatewayAPIServerListenAddress) {
    auto ip = hostIP();
    if (!ip) return errs::Fail(ip.error());
    return *ip + std::string(kGatewayPort);
  }
  if (key == kManagerListenAddress) return ":8289";
  unknownKey("address", key);
}

std::string DefaultEnvironment::GroupName() const { return "tarn"; }

std::string DefaultEnvironment::Path(env::Path key) const {
  if (key == kRootDir) return std::string(kRoot);
  if (key == kLogDir) return sys::JoinPath({kRoot, "var", "log", "tarn"});
  if (key == kTempDir) return tempDir();
  // Always the default VarStateDir, even when a variant that moves VarStateDir asks
  // here: the variant prefixes this answer itself.
  if (key == kShareDir) return sys::JoinPath({DefaultEnvironment::Path(kVarStateDir), "share"});
  if (key == kVarStateDir) return sys::JoinPath({kRoot, "var", "lib", "tarn"});
  if (key == kVarRunDir) return sys::JoinPath({kRoot, "var", "lib", "tarn", "run"});
  if (key == kInternalBinDir) return sys::JoinPath({kRoot, "usr", "libexec", "tarn"});
  if (key == kReadOnlyDataDir) return sys::JoinPath({kRoot, "usr", "share", "tarn"});
  unknownKey("path", key);
}

std::string DefaultEnvironment::Platform() const { return "default"; }

std::vector<std::string> DefaultEnvironment::SupplementaryGroupNames() const { return {}; }

errs::Result<std::string> DefaultEnvironment::URL(env::URL key) const {
  if (key == kTovelAppAPIBaseURL) {
    auto ip = hostIP();
    if (!ip) return errs::Fail(ip.error());
    return "http://" + *ip + std::string(kGatewayPort);
  }
  if (key == kBrennicAPIBaseURL) return "http://127.0.0.1:8283";
  unknownKey("URL", key);
}

std::string DefaultEnvironment::UserName() const { return "tarn"; }

std::string DefaultEnvironment::WebPathPrefix() const { return "/tarn"; }

// Readers share the lock on the fast path; only a call that finds nothing set takes the exclusive
// lock, and it rechecks because another thread may have set the slot between the two locks.
const Environment& Env() {
  Slot& s = slot();
  {
    std::shared_lock lock(s.mu);
    if (s.current != nullptr) return *s.current;
  }
  std::unique_lock lock(s.mu);
  if (s.current == nullptr) s.current = &defaultEnvironment();
  return *s.current;
}

void SetEnv(const Environment& e) {
  Slot& s = slot();
  std::unique_lock lock(s.mu);
  s.current = &e;
}

// VarStateDir, for example, becomes /opt/orvane/tarn/var/lib/tarn, while RootDir, LogDir and
// TempDir come back unprefixed.
std::string OptInstallPath(env::Path key) {
  std::string path = defaultEnvironment().Path(key);
  if (key == kRootDir || key == kLogDir || key == kTempDir) return path;
  return sys::JoinPath({kOptInstallPrefix, path});
}

// A TMPDIR of /var/tmp gives /mnt/persistent/orvane/var/tmp; only RootDir is left as is.
std::string PersistentPath(env::Path key) {
  std::string path = defaultEnvironment().Path(key);
  if (key == kRootDir) return path;
  return sys::JoinPath({kPersistentPrefix, path});
}

}  // namespace tarn::env
