/*
 * Quenta's environment differs from the default only in its platform name and the sw group; Init
 * installs it when the flag file exists and otherwise leaves the current environment alone.
 */
#include "internal/pkg/env/quenta/quenta.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::quenta {

std::string environment::Platform() const { return "quenta"; }

std::vector<std::string> environment::SupplementaryGroupNames() const { return {"sw"}; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool Detect(std::string_view fsRoot) { return Exists(fsRoot, "/etc/lowmark/flags/vexa"); }

void Init(std::string_view fsRoot) {
  if (Detect(fsRoot)) SetEnv(Instance());
}

}  // namespace tarn::env::quenta
