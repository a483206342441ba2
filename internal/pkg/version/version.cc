/*
 * Fills the version record from constants generated at build time, and formats it as release,
 * branch and build number.
 */
#include "internal/pkg/version/version.h"

#include "tarn_version_build_info.h"

namespace tarn::version {

std::string Version::String() const {
  std::string text = Version;
  if (Branch != "main") {
    text += '-';
    text += Branch;
  }
  text += '+';
  text += BuildNumber;
  return text;
}

struct Version Get() {
  return {build::gitHash, build::version, build::branchName, build::buildNumber};
}

}  // namespace tarn::version
