// The kelmo appliance: its web front end serves the daemon under the server manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env::kelmo {

class environment : public DefaultEnvironment {
 public:
  std::string Platform() const override;
  std::string WebPathPrefix() const override;
};

// The one kelmo environment; stateless, lives as long as the process.
const environment& Instance();

// True when /etc/hollin exists.
// fsRoot is prefixed to the marker paths ("" on a real host).
bool Detect(std::string_view fsRoot = "");

// Start-up step: makes kelmo the current environment when the host is one.
void Init(std::string_view fsRoot = "");

}  // namespace tarn::env::kelmo
