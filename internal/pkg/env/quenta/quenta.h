// The quenta appliance: the daemon needs the "sw" group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env::quenta {

class environment : public DefaultEnvironment {
 public:
  std::string Platform() const override;
  std::vector<std::string> SupplementaryGroupNames() const override;
};

// The one quenta environment; stateless, lives as long as the process.
const environment& Instance();

// True when /etc/lowmark/flags/vexa exists.
// fsRoot is prefixed to the marker paths ("" on a real host).
bool Detect(std::string_view fsRoot = "");

// Start-up step: makes quenta the current environment when the host is one.
void Init(std::string_view fsRoot = "");

}  // namespace tarn::env::quenta
