#include "internal/pkg/config/pkgversion.h"

#include <memory>

#include "internal/pkg/config/slots.h"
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

internal::Slot<orvane::errs::Result<std::string>>& internal::packageVersionSlot() {
  static Slot<orvane::errs::Result<std::string>> slot;
  return slot;
}

orvane::errs::Result<std::string> GetPackageVersion() {
  return internal::packageVersionSlot().Get([] {
    return std::make_unique<orvane::errs::Result<std::string>>(
        readPackageVersion(orvane::sys::JoinPath({env::Env().Path(env::kVarStateDir), "package.json"})));
  });
}

}  // namespace tarn::config
