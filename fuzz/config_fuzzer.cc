// The configuration layers as the loader assembles them: the built-in template,
// then a secrets document, then an override document that is a template itself,
// merged key by key and decoded. The input is the override document, or the
// secrets document, a NUL byte and the override document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/template.h"
#include "internal/pkg/config/tree.h"
#include "internal/pkg/env/env.h"
#include "orvane-common/slog/slog.h"

namespace {

using tarn::env::UnknownKeyError;

// A fixed host, so that runs repeat; unknown keys raise UnknownKeyError as the
// real environments do.
class FixedEnvironment : public tarn::env::Environment {
 public:
  orvane::errs::Result<std::string> Address(tarn::env::Address key) const override {
    if (key == tarn::env::kAPIServerListenAddress) return ":3335";
    if (key == tarn::env::kWebServerListenAddress) return "127.0.0.1:8288";
    if (key == tarn::env::kGatewayAPIServerListenAddress) return "192.0.2.7:8285";
    if (key == tarn::env::kManagerListenAddress) return "";
    throw UnknownKeyError("unknown address: " + std::string(key.name()));
  }
  std::string GroupName() const override { return "tarn"; }
  std::string Path(tarn::env::Path key) const override {
    for (auto k : {tarn::env::kRootDir, tarn::env::kLogDir, tarn::env::kTempDir, tarn::env::kShareDir,
                   tarn::env::kVarStateDir, tarn::env::kVarRunDir, tarn::env::kInternalBinDir,
                   tarn::env::kReadOnlyDataDir}) {
      if (key == k) return "/fuzz/" + std::string(k.name());
    }
    throw UnknownKeyError("unknown path: " + std::string(key.name()));
  }
  std::string Platform() const override { return "fuzz"; }
  std::vector<std::string> SupplementaryGroupNames() const override { return {"adm", "video"}; }
  orvane::errs::Result<std::string> URL(tarn::env::URL key) const override {
    if (key == tarn::env::kBrennicAPIBaseURL) return "http://127.0.0.1:8283";
    throw UnknownKeyError("unknown URL: " + std::string(key.name()));
  }
  std::string UserName() const override { return "tarn"; }
  std::string WebPathPrefix() const override { return "/tarn"; }
};

const FixedEnvironment kEnv;
const tarn::config::TemplateData kData{&kEnv, "runtarn", [] { return orvane::errs::Result<std::string>("/usr/sbin"); }};

// A secrets document's refusal names the origin and at most a position: never its text.
bool HidesSecrets(const std::string& error) {
  constexpr std::string_view kPrefix = "While parsing config: /fuzz/secrets.yaml: ";
  std::string_view rest = error;
  if (!rest.starts_with(kPrefix)) return false;
  rest.remove_prefix(kPrefix.size());
  if (rest == "a mapping key is not a scalar" || rest == "the document is not a mapping" ||
      rest == "cannot start the YAML parser") {
    return true;
  }
  if (!rest.ends_with(": invalid YAML")) return false;
  rest.remove_suffix(std::string_view(": invalid YAML").size());
  if (rest == "unknown position") return true;
  return rest.starts_with("line ") && rest.find_first_not_of("0123456789, linecolum") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view secrets, override = input;
  bool hasSecrets = false;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    hasSecrets = true;
    secrets = input.substr(0, nul);
    override = input.substr(nul + 1);
  }

  static const std::string defaults = [] {
    auto r = tarn::config::RenderTemplate(tarn::config::defaultAppConfigTemplate(), "config", kData);
    if (!r) std::abort();
    return *r;
  }();
  tarn::config::ConfigTree tree;
  if (!tree.Merge(defaults, "default configuration", false)) std::abort();
  if (hasSecrets) {
    auto s = tree.Merge(secrets, "/fuzz/secrets.yaml", /*secret=*/true);
    if (!s && !HidesSecrets(s.error().Text())) std::abort();
    if (!s) return 0;
  }
  auto rendered = tarn::config::RenderTemplate(override, "/fuzz/runtarn.yaml", kData);
  if (!rendered) return 0;
  if (!tree.Merge(*rendered, "/fuzz/runtarn.yaml", false)) return 0;
  (void)tree.Dump();
  auto config = tree.Decode();
  if (!config) return 0;
  // What start-up does next with the decoded text.
  (void)orvane::slog::ParseLevel(config->Logging.Level);
  (void)tarn::config::decodeHex(config->EncryptionKey);
  return 0;
}
