// Duration text of configuration documents: "90s", "1m30s", "1.5h", "-2ms".
#pragma once

#include <chrono>
#include <string_view>

#include "orvane-common/errs/errs.h"

namespace tarn::config {

// Parses an optionally signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"); "0" needs no unit.
// Errors never repeat the text, because it may come from a secrets-bearing document.
[[nodiscard]] orvane::errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tarn::config
