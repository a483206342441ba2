// Platform detection, the first start-up step of the launcher: every known
// platform's detector, in the order that decides between them.
#pragma once

#include <string_view>

#include "orvane-common/errs/errs.h"

namespace tarn::env {

// Runs the eight platform detectors in their fixed order; the last one that
// recognises the host becomes the current environment, and with none the default
// applies. Fails when the server-type file cannot be read cleanly: the process must
// then stop before anything else starts.
[[nodiscard]] orvane::errs::Status DetectPlatform();
// The same with the marker paths looked up under fsRoot instead of "/".
[[nodiscard]] orvane::errs::Status DetectPlatform(std::string_view fsRoot);

}  // namespace tarn::env
