/*
 * Pindo's environment is the default one with its own share directory and the docker group; Init
 * installs it only when Detect finds the marker path.
 */
#include "internal/pkg/env/pindo/pindo.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::pindo {

std::string environment::Path(env::Path key) const {
  std::string path = DefaultEnvironment::Path(key);
  // Every other key keeps the default's answer.
  if (key == kShareDir) return "/.VQ/tarn";
  return path;
}

std::string environment::Platform() const { return "pindo"; }

std::vector<std::string> environment::SupplementaryGroupNames() const { return {"docker"}; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool Detect(std::string_view fsRoot) { return Exists(fsRoot, "/opt/brannock/data"); }

void Init(std::string_view fsRoot) {
  if (Detect(fsRoot)) SetEnv(Instance());
}

}  // namespace tarn::env::pindo
