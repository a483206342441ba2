// The ambrel appliance: installed under /opt/orvane/tarn, the daemon joins the
// docker group, and the web server's listen address is left empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env::ambrel {

class environment : public DefaultEnvironment {
 public:
  orvane::errs::Result<std::string> Address(env::Address key) const override;
  std::string Path(env::Path key) const override;
  std::string Platform() const override;
  std::vector<std::string> SupplementaryGroupNames() const override;
};

// The one ambrel environment; stateless, lives as long as the process.
const environment& Instance();

// True when /etc/ambrelcore exists.
// fsRoot is prefixed to the marker paths ("" on a real host).
bool Detect(std::string_view fsRoot = "");

// Start-up step: makes ambrel the current environment when the host is one.
void Init(std::string_view fsRoot = "");

}  // namespace tarn::env::ambrel
