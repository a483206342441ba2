// Duration text of configuration documents: "90s", "1m30s", "1.5h", "-2ms".
#pragma once

#include "orvane-common/timeutil/duration.h"

namespace tarn::config {

// The same grammar as cron's "@every", so both read a duration alike.
using orvane::timeutil::ParseDuration;

}  // namespace tarn::config
