#include "internal/pkg/config/runtime.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/fatal.h"
#include "internal/pkg/config/slots.h"
#include "orvane-common/ioutl/ioutl.h"
#include "orvane-common/sys/dirfile.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/timeutil/saturate.h"

namespace tarn::config {
namespace {

using orvane::errs::Error;
using orvane::errs::Fail;
using orvane::errs::Result;
using orvane::errs::Status;

constexpr std::chrono::seconds kPauseWindow{1209600};  // 14 days
// The file holds a few short texts; one far larger is no runtime file.
constexpr int64_t kMaxFileBytes = 1 << 20;

// The file's text; a missing file (or directory) reads as nullopt. The daemon's
// user writes the file and may have put anything at its name, so it is read as
// ReadRegularAt reads: nothing but a regular file, never a FIFO to wait on or a
// device without end, and no more than kMaxFileBytes of it.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto dir = orvane::sys::ResolveDir(orvane::sys::DirName(path));
  if (!dir) {
    if (orvane::errs::IsNotExist(dir.error())) return std::optional<std::string>();
    return Fail(dir.error());
  }
  auto data = orvane::ioutl::ReadRegularAt(dir->fd.get(), orvane::sys::BaseName(path), kMaxFileBytes, path);
  if (!data) {
    if (orvane::errs::IsNotExist(data.error())) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// The file `name` of `dir`, emptied for writing, or created when missing; anything
// but a regular file at the name is refused rather than written through.
Result<orvane::sys::Fd> OpenForRewrite(int dir, const std::string& name, const std::string& shown) {
  auto existing = orvane::sys::OpenRegularAt(dir, name, O_RDWR, shown);
  if (existing) {
    if (::ftruncate(existing->fd.get(), 0) != 0) return orvane::errs::FailErrno(errno, "truncate " + shown);
    return std::move(existing->fd);
  }
  if (!orvane::errs::IsNotExist(existing.error())) return Fail(existing.error());
  return orvane::sys::CreateNewAt(dir, name, O_RDWR, 0600, shown);
}

// ORVANE_STAGE, when set to a stage name in any letter case; anything else is ignored.
void ApplyStageOverride(Stage& stage) {
  const char* value = std::getenv("ORVANE_STAGE");
  if (value == nullptr || *value == '\0') return;
  Stage parsed = stage;
  if (parsed.UnmarshalText(value)) stage = parsed;
}

}  // namespace

const std::map<std::string, bool, std::less<>>& KnownFeatures() {
  static const std::map<std::string, bool, std::less<>> features{{"container", false}};
  return features;
}

// ---- EventQueue ----

EventQueue::EventQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void EventQueue::Push(RuntimeConfigEvent event) {
  std::lock_guard lock(mu_);
  if (std::find(pending_.begin(), pending_.end(), event) != pending_.end()) return;
  pending_.push_back(event);
  if (pending_.size() == 1) {
    uint64_t one = 1;
    // Cannot fail short of a broken descriptor: the counter is drained before it grows.
    (void)!::write(fd_.get(), &one, sizeof one);
  }
}

std::optional<RuntimeConfigEvent> EventQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  RuntimeConfigEvent e = pending_.front();
  pending_.pop_front();
  if (pending_.empty()) {
    uint64_t count;
    (void)!::read(fd_.get(), &count, sizeof count);
  }
  return e;
}

// ---- RuntimeConfig ----

RuntimeConfig::RuntimeConfig(std::string path, RuntimeFields fields)
    : path_(std::move(path)), rtcpriv_(std::move(fields)) {}

RuntimeFields RuntimeConfig::Fields() const {
  std::shared_lock lock(m_);
  return rtcpriv_;
}

Stage RuntimeConfig::Stage() const {
  std::shared_lock lock(m_);
  return rtcpriv_.Stage;
}

UUID RuntimeConfig::DaemonUUID() const {
  std::shared_lock lock(m_);
  return rtcpriv_.DaemonUUID;
}

UpdateRecord RuntimeConfig::UpdateConfig() const {
  {
    std::shared_lock lock(m_);
    if (rtcpriv_.UpdateConfig) return *rtcpriv_.UpdateConfig;
  }
  // Outside the lock: computing the default reads the identity, which locks again, and
  // a writer queued in between would deadlock a recursive read lock.
  return defaultUpdateConfig();
}

UpdateRecord RuntimeConfig::defaultUpdateConfig() const {
  std::call_once(defaultOnce_, [this] {
    defaultUpdate_ = UpdateRecord{CronExpression(fmt::format("{} {} * * *", StableRandInt(60), 1)), std::nullopt};
  });
  return defaultUpdate_;
}

uint64_t RuntimeConfig::StableRandInt(uint64_t n) const {
  if (n == 0) return 0;
  __extension__ using u128 = unsigned __int128;
  u128 v = 0;
  for (uint8_t b : DaemonUUID()) v = v << 8 | b;
  return static_cast<uint64_t>(v % n);
}

TimePoint RuntimeConfig::Timestamp(TimestampName name) const {
  std::shared_lock lock(m_);
  auto it = rtcpriv_.Timestamps.find(std::string(name.name()));
  return it == rtcpriv_.Timestamps.end() ? TimePoint{} : it->second;
}

Status RuntimeConfig::SetTimestamp(TimestampName name, TimePoint t) {
  {
    std::unique_lock lock(m_);
    rtcpriv_.Timestamps[std::string(name.name())] = t;
  }
  return save();
}

std::pair<bool, TimePoint> RuntimeConfig::UpdateChecksPaused() const {
  return UpdateChecksPausedAt(std::chrono::system_clock::now());
}

std::pair<bool, TimePoint> RuntimeConfig::UpdateChecksPausedAt(TimePoint now) const {
  TimePoint lastCheck = Timestamp(kLastUpdateCheck);
  // Compared against the window's start rather than through `now - lastCheck`: a
  // stored time centuries away makes that difference overflow and look recent.
  if (lastCheck == TimePoint{} || lastCheck < orvane::timeutil::AddSaturating(now, -kPauseWindow)) {
    return {false, TimePoint{}};
  }
  UpdateRecord u = UpdateConfig();
  if (!u.PauseUntil || now > *u.PauseUntil) return {false, TimePoint{}};
  return {true, *u.PauseUntil};
}

std::string RuntimeConfig::DaemonDisplayName() const {
  std::shared_lock lock(m_);
  return rtcpriv_.DaemonDisplayName;
}

Status RuntimeConfig::SetDaemonDisplayName(std::string name) {
  {
    std::unique_lock lock(m_);
    rtcpriv_.DaemonDisplayName = std::move(name);
  }
  return save();
}

bool RuntimeConfig::HaveAuthToken() const {
  std::shared_lock lock(m_);
  return !rtcpriv_.AccessToken.empty() && !rtcpriv_.RefreshToken.empty();
}

Status RuntimeConfig::SetAuthToken(std::string accessToken, std::string refreshToken) {
  {
    std::unique_lock lock(m_);
    rtcpriv_.AccessToken = std::move(accessToken);
    rtcpriv_.RefreshToken = std::move(refreshToken);
  }
  return save();
}

Status RuntimeConfig::SetClientCredentials(std::string clientID, std::string clientSecret) {
  {
    std::unique_lock lock(m_);
    rtcpriv_.ClientID = std::move(clientID);
    rtcpriv_.ClientSecret = std::move(clientSecret);
  }
  return save();
}

std::optional<Bytes> RuntimeConfig::Secret(std::string_view name) const {
  std::shared_lock lock(m_);
  auto it = rtcpriv_.Secrets.find(std::string(name));
  if (it == rtcpriv_.Secrets.end()) return std::nullopt;
  return it->second;
}

bool RuntimeConfig::IsTunnelEnabled(std::string_view name) const {
  std::shared_lock lock(m_);
  auto it = rtcpriv_.Tunnels.find(std::string(name));
  return it != rtcpriv_.Tunnels.end() && it->second.Enabled;
}

Status RuntimeConfig::EnableTunnel(std::string name) {
  {
    std::unique_lock lock(m_);
    rtcpriv_.Tunnels[std::move(name)].Enabled = true;
  }
  return save();
}

Status RuntimeConfig::DisableTunnels() {
  {
    std::unique_lock lock(m_);
    rtcpriv_.Tunnels.clear();
  }
  return save();
}

bool RuntimeConfig::IsFeatureEnabled(std::string_view name) const {
  {
    std::shared_lock lock(m_);
    if (auto it = rtcpriv_.Features.find(std::string(name)); it != rtcpriv_.Features.end()) return it->second.Enabled;
  }
  auto known = KnownFeatures().find(name);
  return known != KnownFeatures().end() && known->second;
}

void RuntimeConfig::Subscribe(std::shared_ptr<EventQueue> queue) {
  std::unique_lock lock(m_);
  subscribers_.push_back(std::move(queue));
}

void RuntimeConfig::Unsubscribe(const std::shared_ptr<EventQueue>& queue) {
  std::unique_lock lock(m_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), queue);
  if (it == subscribers_.end()) return;
  *it = std::move(subscribers_.back());
  subscribers_.pop_back();
}

size_t RuntimeConfig::SubscriberCount() const {
  std::shared_lock lock(m_);
  return subscribers_.size();
}

void RuntimeConfig::Publish(RuntimeConfigEvent event) const {
  std::shared_lock lock(m_);
  for (const auto& q : subscribers_) q->Push(event);
}

Status RuntimeConfig::save() const {
  if (!writable_.load()) return Fail("read-only runtime configuration");
  std::lock_guard saving(saveMu_);
  auto dir = orvane::sys::ResolveDir(orvane::sys::DirName(path_), {.createMode = 0777});
  if (!dir) return Fail(dir.error());
  // Rewritten in place: the daemon's readers keep their descriptor of the same file.
  auto fd = OpenForRewrite(dir->fd.get(), orvane::sys::BaseName(path_), path_);
  if (!fd) return Fail(fd.error());
  std::string text;
  {
    std::shared_lock lock(m_);
    text = encodeRuntimeConfig(rtcpriv_);
  }
  return orvane::sys::WriteAll(fd->get(), text);
}

Result<std::unique_ptr<RuntimeConfig>> loadRuntimeConfig(const std::string& path) {
  auto text = ReadIfExists(path);
  if (!text) return Fail(Error::Wrap(text.error(), "load runtime config"));
  RuntimeFields fields;
  if (*text) {
    auto decoded = decodeRuntimeConfig(**text);
    if (!decoded) return Fail(Error::Wrap(decoded.error(), "load runtime config: " + path));
    fields = std::move(*decoded);
  }
  ApplyStageOverride(fields.Stage);
  if (fields.Stage == kStageUnset) fields.Stage = kProduction;
  return std::make_unique<RuntimeConfig>(path, std::move(fields));
}

internal::Slot<RuntimeConfig>& internal::runtimeSlot() {
  static Slot<RuntimeConfig> slot;
  return slot;
}

RuntimeConfig& Runtime() {
  // The store's slot stays locked while the application configuration loads under
  // its own guard; nothing takes the two in the opposite order.
  return internal::runtimeSlot().Get([] {
    auto loaded = loadRuntimeConfig(App().RuntimeConfigFile);
    if (!loaded) Fatal(loaded.error());
    return std::move(*loaded);
  });
}

}  // namespace tarn::config
