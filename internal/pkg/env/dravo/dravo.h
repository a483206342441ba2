// The dravo appliance: installed under /opt/orvane/tarn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env::dravo {

class environment : public DefaultEnvironment {
 public:
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
};

// The one dravo environment; stateless, lives as long as the process.
const environment& Instance();

// True when /opt/dravocore is a directory and /home/hollin is absent: hosts with
// /home/hollin carry /opt/dravocore without being dravo.
// fsRoot is prefixed to the marker paths ("" on a real host).
bool Detect(std::string_view fsRoot = "");

// Start-up step: makes dravo the current environment when the host is one.
void Init(std::string_view fsRoot = "");

}  // namespace tarn::env::dravo
