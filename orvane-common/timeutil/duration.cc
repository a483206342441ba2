/*
 * Parses duration text into nanoseconds by reading number-and-unit parts in turn and summing them
 * in an unsigned count limited to 2^63, the magnitude of the most negative int64. The sign is
 * applied only at the end. This lets a negative total reach INT64_MIN, while a positive total must
 * stay below 2^63.
 */
#include "orvane-common/timeutil/duration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvane::timeutil {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt on overflow past 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so x * 10 cannot wrap. The second check catches the added digit,
    // which allows exactly 2^63.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes fraction digits; digits beyond what fits are dropped, not an error.
std::pair<uint64_t, double> LeadingFraction(std::string_view& s) {
  uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Later digits are still consumed so that the unit scan starts after them.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Scale is 10 raised to the number of kept digits: ".5" gives x = 5 and scale = 10.
    scale *= 10;
  }
  s.remove_prefix(i);
  return {x, scale};
}

const Unit* FindUnit(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

}  // namespace

errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  auto invalid = [] { return errs::Fail("time: invalid duration"); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    auto v = LeadingInt(s);
    if (!v) return invalid();
    // pre and post together reject a part with no digits at all, such as ".s", while "5.s" and
    // ".5s" pass.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fracBefore = s.size();
      std::tie(f, scale) = LeadingFraction(s);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or '.', so "1sm" reads the unit "sm" and "1s " reads "s
    // ", both unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return errs::Fail("time: missing unit in duration");
    const Unit* unit = FindUnit(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == nullptr) return errs::Fail("time: unknown unit in duration");
    if (*v > kLimit / unit->ns) return invalid();
    uint64_t part = *v * unit->ns;
    if (f > 0) {
      // For "1.5h", 1 * 3600e9 plus 5 * (3600e9 / 10) gives 5400e9 ns. The cast truncates, so
      // "1.0000000009s" adds 0.
      part += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (part > kLimit) return invalid();
    }
    // Both are at most 2^63, so their sum could wrap round to a small number.
    if (part > kLimit - d) return invalid();
    d += part;
  }
  // 0 - d wraps in unsigned arithmetic and the conversion to int64_t brings it back, so d = 2^63
  // gives INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace orvane::timeutil
