/*
 * Names the deployment stages through one table indexed by the stage value, and reads names back
 * either from environment text in any letter case or from runtime JSON, where only exact names
 * count. Both parsers try the three set stages in one fixed order and never yield the unset value
 * from a name. The cron readers split the expression with the scheduler's splitter. They parse the
 * hour with a signed 64-bit integer parser whose errors take the strconv.ParseInt form, and they
 * return the day-of-week field verbatim.
 */
#include "internal/pkg/config/stage.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "orvane-common/cron/schedule.h"
#include "orvane-common/jsonutil/jsonutil.h"
#include "orvane-common/text/text.h"

namespace tarn::config {
namespace {

struct StageInfo {
  std::string_view name;
  std::string_view hostPrefix;
};
// Indexed by Stage::value(), so the rows must stay in the order of the constants 0 to 3 declared
// with Stage.
constexpr std::array<StageInfo, 4> kStages{{
    {"", "?"},
    {"production", ""},
    {"development", "dev."},
    {"experimental", "experimental."},
}};
// Parsers compare in this order.
constexpr std::array<int, 3> kParseOrder{2, 3, 1};

// Aborts instead of returning, so callers may index the table with whatever value they hold. The
// message goes to file descriptor 2 through write, before abort ends the process.
const StageInfo& Info(int value) {
  if (value < 0 || value >= static_cast<int>(kStages.size())) {
    // Only a programming error makes such a value; carrying on would pick a wrong host.
    std::string msg = fmt::format("invalid stage value: {}\n", value);
    (void)!::write(2, msg.data(), msg.size());
    std::abort();
  }
  return kStages[static_cast<size_t>(value)];
}

// The field is quoted in the message, e.g. strconv.ParseInt: parsing "*": invalid syntax.
orvane::errs::Error ParseIntError(std::string_view field, std::string_view why) {
  return orvane::errs::Error::New(fmt::format("strconv.ParseInt: parsing {}: {}", orvane::text::Quote(field), why));
}

// Takes an optional sign and then decimal digits only. "-9223372036854775808" gives INT64_MIN,
// because a minus sign raises the limit on the magnitude by one, while "9223372036854775808" fails
// as out of range.
orvane::errs::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign is a syntax error, not zero.
  if (digits.empty()) return orvane::errs::Fail(ParseIntError(s, "invalid syntax"));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Trailing non-digits fail here, unless from_chars also overflowed; that case is sorted out
  // below.
  if (end != digits.data() + digits.size() && ec != std::errc::result_out_of_range) {
    return orvane::errs::Fail(ParseIntError(s, "invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars stops at the first non-digit even when out of range; syntax wins.
    for (char c : digits) {
      if (c < '0' || c > '9') return orvane::errs::Fail(ParseIntError(s, "invalid syntax"));
    }
    return orvane::errs::Fail(ParseIntError(s, "value out of range"));
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (v > kMaxPos + (neg ? 1 : 0)) return orvane::errs::Fail(ParseIntError(s, "value out of range"));
  // Negating the magnitude 2^63 as int64_t would overflow, so that one value is returned directly.
  if (neg) return v == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

orvane::errs::Error InvalidCron(std::string_view expr) {
  return orvane::errs::Error::New("invalid cron expression: " + orvane::text::Quote(expr));
}

}  // namespace

std::string Stage::String() const { return std::string(Info(value_).name); }

std::string Stage::HostPrefix() const { return std::string(Info(value_).hostPrefix); }

orvane::errs::Result<std::string> Stage::MarshalText() const { return String(); }

// Tries development, experimental and production in that order. The unset stage's empty name is
// never tried, so empty text fails and value_ stays as it was.
orvane::errs::Status Stage::UnmarshalText(std::string_view text) {
  for (int v : kParseOrder) {
    if (orvane::jsonutil::EqualFold(kStages[static_cast<size_t>(v)].name, text)) {
      value_ = v;
      return {};
    }
  }
  return orvane::errs::Fail("unknown stage: " + std::string(text));
}

orvane::errs::Result<std::string> Stage::MarshalJSON() const { return "\"" + String() + "\""; }

// The match is case-sensitive. Any other name, the empty one included, leaves value_ unchanged.
void Stage::SetFromExactName(std::string_view name) {
  for (int v : kParseOrder) {
    if (kStages[static_cast<size_t>(v)].name == name) {
      value_ = v;
      return;
    }
  }
}

orvane::errs::Status Stage::UnmarshalJSON(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception&) {
    return orvane::errs::Fail("invalid JSON for a stage");
  }
  // Null goes through the empty name, which matches no tried stage, so the value stays and no
  // error is returned.
  if (doc.is_null()) {
    SetFromExactName("");
    return {};
  }
  if (!doc.is_string()) {
    // type_name() names the JSON kind, e.g. "number" for 3.
    return orvane::errs::Fail(fmt::format("json: cannot unmarshal {} into a value of type Stage", doc.type_name()));
  }
  SetFromExactName(doc.get_ref<const std::string&>());
  return {};
}

// Needs at least five fields and ignores any after the fifth. The hour must be a plain integer
// from 0 to 23, so "*", a range or a step fails with the integer parser's syntax error, while "+5"
// reads as 5.
orvane::errs::Result<int64_t> CronExpression::Hour() const {
  // Split as the scheduler splits, so both read the same fields.
  auto fields = orvane::cron::SplitFields(text_);
  if (fields.size() < 5) return orvane::errs::Fail(InvalidCron(text_));
  auto hour = ParseInt64(fields[1]);
  // The integer parser's error is passed on unchanged.
  if (!hour) return hour;
  if (*hour < 0 || *hour > 23) {
    return orvane::errs::Fail("invalid hour in cron expression: " + orvane::text::Quote(text_));
  }
  return *hour;
}

orvane::errs::Result<std::string> CronExpression::DayOfWeek() const {
  auto fields = orvane::cron::SplitFields(text_);
  if (fields.size() < 5) return orvane::errs::Fail(InvalidCron(text_));
  return std::string(fields[4]);
}

}  // namespace tarn::config
