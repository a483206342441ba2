/*
 * Builds the application configuration by merging three layers in order: the built-in template,
 * the secrets document and any per-program override document. The template and each override are
 * rendered first, with the environment, the program name and the executable's directory. Loaded
 * hands this work to appConfigSlot().Get, and any failure there is fatal. App, AppConfigFiles and
 * EncryptionKey all go through it. The program name lives behind a mutex, and its value at render
 * time is the one used in the log, state and override file names.
 */
#include "internal/pkg/config/app.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/pkg/config/fatal.h"
#include "internal/pkg/config/slots.h"
#include "internal/pkg/config/template.h"
#include "internal/pkg/config/tree.h"
#include "internal/pkg/env/env.h"
#include "orvane-common/ioutl/ioutl.h"
#include "orvane-common/sys/sys.h"

namespace tarn::config {
namespace {

using orvane::errs::Error;
using orvane::errs::Fail;
using orvane::errs::Result;
using orvane::errs::Status;

// Documents read from the read-only data directory are cut after this many bytes.
constexpr size_t kMaxOverrideBytes = 1 << 20;

// Rendered with applyAppConfigTemplate under the name "config" and merged as the base layer, under
// "default configuration".
constexpr std::string_view kDefaultTemplate = R"(Orvane:
    ApplicationID: c4e1a9f03b7d4e62a85f0d19e6b3c7a2
    ClientType: orvane-daemon

Installer:
    StopTimeout: 90s
    MaxUnpackedSize: 4294967296
    MaxEntries: 100000
    StallTimeout: 60s

Logging:
    FileName: {{ .Env.Path "LogDir" }}/{{ .ProgramName }}.log
    Level: debug

WebServer:
    ListenAddress: {{ .Env.Address "WebServerListenAddress" }}
    PathPrefix: {{ .Env.WebPathPrefix }}

ControlAPIServer:
    SocketPath: {{ .Env.Path "VarRunDir" }}/tarn.sock

{{ if .Env.Address "ManagerListenAddress" }}
Manager:
    ListenAddress: {{ .Env.Address "ManagerListenAddress" }}
{{ end }}

APIServer:
    ListenAddress: {{ .Env.Address "APIServerListenAddress" }}

GatewayAPIServer:
    ListenAddress: {{ .Env.Address "GatewayAPIServerListenAddress" }}

RuntimeConfigFile: {{ .Env.Path "VarStateDir" }}/{{ .ProgramName }}.json
)";

// Function-local statics are built on first use, so the name can be set or read from any point in
// the program.
std::mutex& ProgramNameMutex() {
  static std::mutex m;
  return m;
}
std::string& ProgramNameSlot() {
  static std::string name = "tarn";
  return name;
}

// The whole secrets document; a missing one is an empty document. Errors name the
// file only.
Result<std::string> ReadSecrets(const std::string& path) {
  // A missing secrets document is allowed, but any other open failure and any read failure is an
  // error. The document is read whole, with no size limit.
  orvane::sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return orvane::errs::FailErrno(errno, "open " + path);
  }
  orvane::sys::FdReader reader(fd.get());
  auto data = orvane::ioutl::ReadAll(reader);
  if (!data) return orvane::errs::FailErrno(data.error().Errno(), "read " + path);
  return data;
}

// The first kMaxOverrideBytes of a document; the rest is never read.
Result<std::string> ReadOverride(const std::string& path) {
  // Unlike secrets, an override that cannot be opened is an error. Its candidates, though, have
  // already passed stat.
  orvane::sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return orvane::errs::FailErrno(errno, "open " + path);
  std::string data(kMaxOverrideBytes, '\0');
  size_t used = 0;
  // Short reads are handled by looping until the buffer is full or the file ends. Example: a
  // 3000-byte file leaves used at 3000 and the string is cut to that.
  while (used < data.size()) {
    auto n = orvane::sys::ReadSome(fd.get(), data.data() + used, data.size() - used);
    if (!n) return orvane::errs::FailErrno(n.error().Errno(), "read " + path);
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  return data;
}

// Candidates whose status can be read, without repeats, in order.
std::vector<std::string> OverrideCandidates() {
  const env::Environment& e = env::Env();
  std::vector<std::string> candidates{
      orvane::sys::JoinPath({e.Path(env::kReadOnlyDataDir), ProgramName() + ".yaml"}),
  };
  std::vector<std::string> out;
  for (const auto& path : candidates) {
    struct stat st {};
    // A path stat cannot read, for any reason, is skipped. The find keeps only the first of any
    // repeated paths, in their listed order.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

Status MergeOverride(ConfigTree& tree, const std::string& path) {
  auto raw = ReadOverride(path);
  if (!raw) return Fail(raw.error());
  // An override is itself a template, rendered with its path as the name before being merged as
  // non-secret.
  auto rendered = applyAppConfigTemplate(*raw, path);
  if (!rendered) return Fail(rendered.error());
  return tree.Merge(*rendered, path, /*secret=*/false);
}

const LoadedAppConfig& Loaded() {
  return internal::appConfigSlot().Get([] {
    auto r = loadAppConfig();
    // Any load failure stops the process here, so App and AppConfigFiles never return a partial
    // configuration.
    if (!r) Fatal(r.error());
    return std::make_unique<LoadedAppConfig>(std::move(*r));
  });
}

}  // namespace

internal::Slot<LoadedAppConfig>& internal::appConfigSlot() {
  static Slot<LoadedAppConfig> slot;
  return slot;
}

void SetProgramName(std::string name) {
  std::lock_guard lock(ProgramNameMutex());
  ProgramNameSlot() = std::move(name);
}

std::string ProgramName() {
  std::lock_guard lock(ProgramNameMutex());
  return ProgramNameSlot();
}

const AppConfig& App() { return Loaded().config; }

// Lists only the override files merged, not the built-in template or the secrets document.
const std::vector<std::string>& AppConfigFiles() { return Loaded().files; }

Result<std::vector<uint8_t>> EncryptionKey() { return decodeHex(App().EncryptionKey); }

std::vector<std::string> ProxyEnvVars() { return {"HTTPS_PROXY", "NO_PROXY", "https_proxy", "no_proxy"}; }

orvane::backoff::Policy WaitForNetworkPolicy() {
  using std::chrono::seconds;
  // Twenty waits of 1 s, then 30 s, then 60 s: 22 durations in all.
  std::vector<std::chrono::nanoseconds> durations(20, seconds(1));
  durations.push_back(seconds(30));
  durations.push_back(seconds(60));
  return orvane::backoff::NewPolicy(std::move(durations), 0.1);
}

std::string_view defaultAppConfigTemplate() { return kDefaultTemplate; }

Result<std::string> applyAppConfigTemplate(std::string_view document, std::string_view name) {
  // The directory is passed as a callable, so readlink runs only if rendering calls it.
  TemplateData data{&env::Env(), ProgramName(), [] { return getMyDirectory(); }};
  return RenderTemplate(document, name, data);
}

Result<LoadedAppConfig> loadAppConfig() {
  auto rendered = applyAppConfigTemplate(kDefaultTemplate, "config");
  if (!rendered) return Fail(rendered.error());
  ConfigTree tree;
  // Merge order matters: the template first, then secrets marked secret, then each override in
  // candidate order. Any failure stops the load with no config returned.
  if (auto s = tree.Merge(*rendered, "default configuration", false); !s) return Fail(s.error());

  std::string secretsPath = orvane::sys::JoinPath({env::Env().Path(env::kReadOnlyDataDir), "secrets.yaml"});
  auto secrets = ReadSecrets(secretsPath);
  if (!secrets) return Fail(Error::Wrap(secrets.error(), "reading secrets document"));
  if (auto s = tree.Merge(*secrets, secretsPath, /*secret=*/true); !s) return Fail(s.error());

  LoadedAppConfig out;
  for (const auto& path : OverrideCandidates()) {
    if (auto s = MergeOverride(tree, path); !s) return Fail(s.error());
    out.files.push_back(path);
  }
  auto config = tree.Decode();
  if (!config) return Fail(config.error());
  out.config = std::move(*config);
  return out;
}

Result<std::string> getMyDirectory() {
  char buf[PATH_MAX];
  // readlink writes no NUL, so the length comes from n. A result that fills the whole buffer may
  // be cut, so it is refused.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return orvane::errs::FailErrno(errno, "readlink /proc/self/exe");
  if (static_cast<size_t>(n) == sizeof buf) return Fail("readlink /proc/self/exe: path too long");
  return orvane::sys::DirName(std::string_view(buf, static_cast<size_t>(n)));
}

Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Every character is checked before the length, so "zz1" reports an invalid byte at offset 0
  // while "abc" reports odd length.
  for (size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) < 0) return Fail(fmt::format("encoding/hex: invalid byte at offset {}", i));
  }
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::vector<uint8_t> out(text.size() / 2);
  // Each pair makes one byte, high nibble first. Example: "0aF3" gives 0x0a and 0xf3.
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

}  // namespace tarn::config
