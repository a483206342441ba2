// The nerida appliance, a server type named in /etc/nx/servertype: everything
// except the root lives under /mnt/persistent/orvane, and the web interface is
// served under the management servlet.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/env/env.h"

namespace tarn::env::nerida {

class environment : public DefaultEnvironment {
 public:
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
  std::string WebPathPrefix() const override;
};

// The one nerida environment; stateless, lives as long as the process.
const environment& Instance();

// True for the server types that are nerida: exactly "ombel" or "ombur".
bool IsServerType(std::string_view firstLine);

// True when the server-type file's first line names a nerida server type. Fails
// when the file exists but cannot be opened. fsRoot is prefixed to the file's path.
[[nodiscard]] orvane::errs::Result<bool> Detect(std::string_view fsRoot = "");

// Start-up step: makes nerida the current environment when the host is one.
[[nodiscard]] orvane::errs::Status Init(std::string_view fsRoot = "");

}  // namespace tarn::env::nerida
