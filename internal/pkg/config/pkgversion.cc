#include "internal/pkg/config/pkgversion.h"

#include <mutex>

#include "internal/pkg/env/env.h"
#include "orvane-common/jsonutil/jsonutil.h"
#include "orvane-common/sys/sys.h"

namespace tarn::config {

orvane::errs::Result<std::string> readPackageVersion(const std::string& path) {
  std::string version;
  if (auto s = orvane::jsonutil::UnmarshalFile(path, {{"version", &version}}); !s) {
    return orvane::errs::Fail(s.error());
  }
  return version;
}

orvane::errs::Result<std::string> GetPackageVersion() {
  static std::once_flag once;
  static orvane::errs::Result<std::string> result;
  std::call_once(once, [] {
    result = readPackageVersion(orvane::sys::JoinPath({env::Env().Path(env::kVarStateDir), "package.json"}));
  });
  return result;
}

}  // namespace tarn::config
