// The nerion appliance: every server type in /etc/nx/servertype that is not
// nerida's. Same layout and web path prefix as nerida.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/env/env.h"

namespace tarn::env::nerion {

class environment : public DefaultEnvironment {
 public:
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
  std::string WebPathPrefix() const override;
};

// The one nerion environment; stateless, lives as long as the process.
const environment& Instance();

// True when the server-type file exists and its first line is not a nerida server
// type. A file without a first line fails with "could not read /etc/nx/servertype",
// as does one that cannot be opened (with the open error). fsRoot is prefixed to the
// file's path.
[[nodiscard]] orvane::errs::Result<bool> Detect(std::string_view fsRoot = "");

// Start-up step: makes nerion the current environment when the host is one.
[[nodiscard]] orvane::errs::Status Init(std::string_view fsRoot = "");

}  // namespace tarn::env::nerion
