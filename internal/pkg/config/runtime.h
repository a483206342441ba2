// The runtime configuration store: settings that change while the system runs
// (credentials, identity, stage, timestamps, update schedule), kept in a small JSON
// file that the daemon maintains. The launcher's store is read-only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/config/stage.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::config {

using TimePoint = std::chrono::system_clock::time_point;
using Bytes = std::vector<uint8_t>;
using UUID = std::array<uint8_t, 16>;

// Event codes delivered to subscribers of the store.
using RuntimeConfigEvent = int;
inline constexpr RuntimeConfigEvent kUpdateConfigChanged = 4;

// Names of the stored timestamps. Never stores the text it is given.
class TimestampName {
 public:
  constexpr TimestampName(std::string_view name) : name_(name) {}
  constexpr TimestampName(const char* name) : name_(name) {}
  TimestampName(const std::string& name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};
inline constexpr TimestampName kLastUpdateCheck{"last-update-check"};
inline constexpr TimestampName kLastUpdate{"last-update"};

// Feature switches known to this build, with their defaults: "container" (off).
const std::map<std::string, bool, std::less<>>& KnownFeatures();

struct FeatureState {
  bool Enabled = false;
  friend bool operator==(const FeatureState&, const FeatureState&) = default;
};
struct NodeConfig {
  std::string ManagerAddress, NodeID;
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};
struct HashSalt {
  Bytes Hash, Salt;
  friend bool operator==(const HashSalt&, const HashSalt&) = default;
};
struct ReportConfig {
  std::string Cron;
  friend bool operator==(const ReportConfig&, const ReportConfig&) = default;
};
struct TunnelState {
  bool Enabled = false;
  friend bool operator==(const TunnelState&, const TunnelState&) = default;
};
// Schedule and pause of the self-update checks.
struct UpdateRecord {
  CronExpression Cron;
  std::optional<TimePoint> PauseUntil;
  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// The file's fields. Optional records are absent when the file has no such key.
struct RuntimeFields {
  std::string AccessToken;
  std::string ClientID;
  std::string ClientSecret;
  std::string DaemonDisplayName;
  UUID DaemonUUID{};
  std::map<std::string, FeatureState> Features;
  std::optional<config::NodeConfig> NodeConfig;
  std::map<std::string, HashSalt> Passwords;
  std::string RefreshToken;
  std::optional<config::ReportConfig> ReportConfig;
  std::map<std::string, Bytes> Secrets;
  config::Stage Stage;
  std::map<std::string, TimePoint> Timestamps;
  std::map<std::string, TunnelState> Tunnels;
  std::optional<UpdateRecord> UpdateConfig;
  friend bool operator==(const RuntimeFields&, const RuntimeFields&) = default;
};

// A queue of event codes that a waiter polls together with other descriptors: Fd()
// is readable while events are pending. Pushing never blocks; an event that is already
// pending is not queued twice, which bounds the queue.
class EventQueue {
 public:
  // Throws std::system_error when no event descriptor can be created.
  EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  int Fd() const { return fd_.get(); }
  void Push(RuntimeConfigEvent event);
  std::optional<RuntimeConfigEvent> TryReceive();

 private:
  std::mutex mu_;
  std::deque<RuntimeConfigEvent> pending_;
  orvane::sys::Fd fd_;
};

class RuntimeConfig {
 public:
  // A store over `fields` that saves to `path`; not writable until SetReadOnly(false).
  RuntimeConfig(std::string path, RuntimeFields fields);
  RuntimeConfig(const RuntimeConfig&) = delete;
  RuntimeConfig& operator=(const RuntimeConfig&) = delete;

  const std::string& Path() const { return path_; }
  // A copy of all fields.
  RuntimeFields Fields() const;

  config::Stage Stage() const;
  bool IsDev() const { return Stage() == kDevelopment; }
  bool IsExperimental() const { return Stage() == kExperimental; }
  // The stored identity, all zero when none is stored.
  UUID DaemonUUID() const;
  // The stored update record, or the default schedule "<m> 1 * * *" with m =
  // StableRandInt(60), fixed at its first use, when the file has no "update" key.
  UpdateRecord UpdateConfig() const;
  // The identity read as one big-endian 128-bit number, modulo n: the same on every
  // call and in every process for the same identity. 0 for n == 0.
  uint64_t StableRandInt(uint64_t n) const;
  // The stored time, or the zero time (TimePoint{}) when there is none.
  TimePoint Timestamp(TimestampName name) const;
  // Stores the time in memory, then saves; returns the save's result.
  [[nodiscard]] orvane::errs::Status SetTimestamp(TimestampName name, TimePoint t);
  // Whether update checks are paused now, and until when. A pause counts only while
  // the latest update check is at most 14 days old; it holds up to its end instant.
  std::pair<bool, TimePoint> UpdateChecksPaused() const;
  std::pair<bool, TimePoint> UpdateChecksPausedAt(TimePoint now) const;

  std::string DaemonDisplayName() const;
  [[nodiscard]] orvane::errs::Status SetDaemonDisplayName(std::string name);
  bool HaveAuthToken() const;
  [[nodiscard]] orvane::errs::Status SetAuthToken(std::string accessToken, std::string refreshToken);
  [[nodiscard]] orvane::errs::Status SetClientCredentials(std::string clientID, std::string clientSecret);
  std::optional<Bytes> Secret(std::string_view name) const;
  bool IsTunnelEnabled(std::string_view name) const;
  [[nodiscard]] orvane::errs::Status EnableTunnel(std::string name);
  [[nodiscard]] orvane::errs::Status DisableTunnels();
  // A stored switch, else the built-in default; unknown features are off.
  bool IsFeatureEnabled(std::string_view name) const;

  // Registers a queue for event codes; the store keeps a reference.
  void Subscribe(std::shared_ptr<EventQueue> queue);
  // Removes the first registration of `queue` (the last one takes its place).
  void Unsubscribe(const std::shared_ptr<EventQueue>& queue);
  size_t SubscriberCount() const;
  // Delivers an event code to every subscriber without waiting for any of them.
  void Publish(RuntimeConfigEvent event) const;

  // The launcher never calls this with false: its store must not write the file.
  void SetReadOnly(bool readOnly) { writable_.store(!readOnly); }

 private:
  orvane::errs::Status save() const;
  UpdateRecord defaultUpdateConfig() const;

  const std::string path_;
  mutable std::shared_mutex m_;
  // Serialises saves: the file is truncated and rewritten in place, so two
  // overlapping saves would otherwise interleave into invalid JSON.
  mutable std::mutex saveMu_;
  RuntimeFields rtcpriv_;
  std::vector<std::shared_ptr<EventQueue>> subscribers_;
  std::atomic<bool> writable_{false};
  mutable std::once_flag defaultOnce_;
  mutable UpdateRecord defaultUpdate_;
};

// The process-wide store over App().RuntimeConfigFile, loaded on first use. A store
// that cannot be loaded ends the process (error text on standard error, status 1).
// Tests give themselves their own with testing::ScopedRuntimeConfig (config_testing.h).
RuntimeConfig& Runtime();

// ---- Steps of the load ----

// Loads the file at `path` (a missing file is an empty store), applies ORVANE_STAGE and
// turns stage 0 into production. Errors never quote the file's content.
[[nodiscard]] orvane::errs::Result<std::unique_ptr<RuntimeConfig>> loadRuntimeConfig(const std::string& path);
// Decodes the first JSON value of `data`; what follows it is ignored.
[[nodiscard]] orvane::errs::Result<RuntimeFields> decodeRuntimeConfig(std::string_view data);
// The file's text: one compact JSON object and a line end.
std::string encodeRuntimeConfig(const RuntimeFields& fields);
// RFC 3339 with up to nine fraction digits; the zero time reads and writes as
// 0001-01-01T00:00:00Z.
[[nodiscard]] orvane::errs::Result<TimePoint> parseRFC3339(std::string_view text);
std::string formatRFC3339(TimePoint t);
// Canonical, braced, "urn:uuid:" and 32-digit forms.
[[nodiscard]] orvane::errs::Result<UUID> parseUUID(std::string_view text);
std::string formatUUID(const UUID& id);

}  // namespace tarn::config
