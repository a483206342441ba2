/*
 * Dravo environment: paths take the shared /opt/orvane/tarn install layout and all else stays
 * default. Init installs it only when Detect matches the host.
 */
#include "internal/pkg/env/dravo/dravo.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::dravo {

std::string environment::Path(env::Path key) const { return OptInstallPath(key); }

std::string environment::Platform() const { return "dravo"; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool Detect(std::string_view fsRoot) {
  return IsDirectory(fsRoot, "/opt/dravocore") && !Exists(fsRoot, "/home/hollin");
}

void Init(std::string_view fsRoot) {
  if (Detect(fsRoot)) SetEnv(Instance());
}

}  // namespace tarn::env::dravo
