/*
 * Implements the ambrel environment on top of DefaultEnvironment, and Init installs it when the
 * /etc/ambrelcore marker is present under the given root.
 */
#include "internal/pkg/env/ambrel/ambrel.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::ambrel {

orvane::errs::Result<std::string> environment::Address(env::Address key) const {
  auto addr = DefaultEnvironment::Address(key);
  // For the web server's listen address, the default's answer is dropped, error included, and an
  // empty address is returned; other keys get the default's result.
  if (key == kWebServerListenAddress) return std::string();
  return addr;
}

std::string environment::Path(env::Path key) const { return OptInstallPath(key); }

std::string environment::Platform() const { return "ambrel"; }

std::vector<std::string> environment::SupplementaryGroupNames() const { return {"docker"}; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool Detect(std::string_view fsRoot) { return Exists(fsRoot, "/etc/ambrelcore"); }

void Init(std::string_view fsRoot) {
  // Without the marker, the current environment stays as it was.
  if (Detect(fsRoot)) SetEnv(Instance());
}

}  // namespace tarn::env::ambrel
