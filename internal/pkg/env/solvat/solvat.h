// The solvat appliance: installed under /opt/orvane/tarn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env::solvat {

class environment : public DefaultEnvironment {
 public:
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
};

// The one solvat environment; stateless, lives as long as the process.
const environment& Instance();

// True when /opt/harbek/servicetools/quorl is a directory.
// fsRoot is prefixed to the marker paths ("" on a real host).
bool Detect(std::string_view fsRoot = "");

// Start-up step: makes solvat the current environment when the host is one.
void Init(std::string_view fsRoot = "");

}  // namespace tarn::env::solvat
