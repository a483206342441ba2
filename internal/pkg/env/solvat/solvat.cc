/*
 * Solvat's environment takes every path from OptInstallPath, and Init installs it only when the
 * marker path is a directory, not merely present.
 */
#include "internal/pkg/env/solvat/solvat.h"

#include "internal/pkg/env/detect.h"

namespace tarn::env::solvat {

std::string environment::Path(env::Path key) const { return OptInstallPath(key); }

std::string environment::Platform() const { return "solvat"; }

const environment& Instance() {
  static const environment e;
  return e;
}

bool Detect(std::string_view fsRoot) { return IsDirectory(fsRoot, "/opt/harbek/servicetools/quorl"); }

void Init(std::string_view fsRoot) {
  if (Detect(fsRoot)) SetEnv(Instance());
}

}  // namespace tarn::env::solvat
