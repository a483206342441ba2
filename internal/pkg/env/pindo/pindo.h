// The pindo appliance: the share directory is /.VQ/tarn and the daemon joins the
// docker group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env::pindo {

class environment : public DefaultEnvironment {
 public:
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
  std::vector<std::string> SupplementaryGroupNames() const override;
};

// The one pindo environment; stateless, lives as long as the process.
const environment& Instance();

// True when /opt/brannock/data exists.
// fsRoot is prefixed to the marker paths ("" on a real host).
bool Detect(std::string_view fsRoot = "");

// Start-up step: makes pindo the current environment when the host is one.
void Init(std::string_view fsRoot = "");

}  // namespace tarn::env::pindo
