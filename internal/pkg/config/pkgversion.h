// The version of the installed daemon package, from package.json in the state directory.
#pragma once

#include <string>

#include "orvane-common/errs/errs.h"

namespace tarn::config {

// The "version" member of Env().Path(VarStateDir)/package.json, read once per process;
// every later call returns the first result, error included. A missing file gives the
// open error (errs::IsNotExist); a missing member gives the empty version. Tests give
// themselves their own with testing::ScopedPackageVersion (config_testing.h).
[[nodiscard]] orvane::errs::Result<std::string> GetPackageVersion();

// Reads the version from one file, without remembering it.
[[nodiscard]] orvane::errs::Result<std::string> readPackageVersion(const std::string& path);

}  // namespace tarn::config
