/*
 * Kelmo environment: default paths and addresses, its own platform name and a web prefix under
 * /server-manager. Init installs it when /etc/hollin exists under fsRoot.
 */
#include "internal/pkg/env/kelmo/kelmo.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::kelmo {

std::string environment::Platform() const { return "kelmo"; }

std::string environment::WebPathPrefix() const { return "/server-manager/tarn"; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool Detect(std::string_view fsRoot) { return Exists(fsRoot, "/etc/hollin"); }

void Init(std::string_view fsRoot) {
  if (Detect(fsRoot)) SetEnv(Instance());
}

}  // namespace tarn::env::kelmo
