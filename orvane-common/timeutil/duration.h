// Duration text: "90s", "1m30s", "1.5h", "-2ms", as configuration documents and cron
// schedules write it.
#pragma once

#include <chrono>
#include <string_view>

#include "orvane-common/errs/errs.h"

namespace orvane::timeutil {

// Parses an optionally signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"); "0" needs no unit.
// Errors never repeat the text, because it may come from a secrets-bearing document.
[[nodiscard]] errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace orvane::timeutil
