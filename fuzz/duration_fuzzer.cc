// Duration text as configuration documents and cron's "@every" write it ("90s",
// "1h30m", "-1.5ms"): any text either fails or reads as the value of its numbers and
// units, which a slow exact reading here checks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "orvane-common/timeutil/duration.h"

namespace {

// The text's value in nanoseconds as a long double, or nullopt when it is no
// duration at all (the parser must refuse it then).
std::optional<long double> Reference(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0.0L;
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    long double value = 0, scale = 1;
    size_t digits = 0;
    bool point = false;
    size_t i = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !point)); ++i) {
      if (s[i] == '.') {
        point = true;
        continue;
      }
      ++digits;
      if (point) {
        scale /= 10;
        value += (s[i] - '0') * scale;
      } else {
        value = value * 10 + (s[i] - '0');
      }
    }
    if (digits == 0) return std::nullopt;
    s.remove_prefix(i);
    long double unit = 0;
    for (auto [name, ns] : {std::pair<std::string_view, long double>{"ns", 1}, {"us", 1e3L}, {"\u00b5s", 1e3L},
                            {"\u03bcs", 1e3L}, {"ms", 1e6L}, {"s", 1e9L}, {"m", 60e9L}, {"h", 3600e9L}}) {
      if (s.starts_with(name) && (s.size() == name.size() || s[name.size()] == '.' ||
                                  (s[name.size()] >= '0' && s[name.size()] <= '9'))) {
        unit = ns;
        s.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    total += value * unit;
  }
  return negative ? -total : total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::timeutil::ParseDuration(text);
  std::optional<long double> want = Reference(text);
  if (!parsed) {
    // Only texts that are no durations, or whose value leaves the 64-bit range, fail.
    if (want && std::fabs(*want) < 9.2e18L) std::abort();
    return 0;
  }
  if (!want) std::abort();
  // Fractions are cut to whole nanoseconds per number, and digits past 2^63 dropped.
  long double got = static_cast<long double>(parsed->count());
  long double slack = 1e-12L * std::fabs(*want) + 1 + static_cast<long double>(size);
  if (std::fabs(got - *want) > slack) std::abort();
  return 0;
}
