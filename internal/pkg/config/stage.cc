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

namespace tarn::config {
namespace {

struct StageInfo {
  std::string_view name;
  std::string_view hostPrefix;
};
constexpr std::array<StageInfo, 4> kStages{{
    {"", "?"},
    {"production", ""},
    {"development", "dev."},
    {"experimental", "experimental."},
}};
// Parsers compare in this order.
constexpr std::array<int, 3> kParseOrder{2, 3, 1};

const StageInfo& Info(int value) {
  if (value < 0 || value >= static_cast<int>(kStages.size())) {
    // Only a programming error makes such a value; carrying on would pick a wrong host.
    std::string msg = fmt::format("invalid stage value: {}\n", value);
    (void)!::write(2, msg.data(), msg.size());
    std::abort();
  }
  return kStages[static_cast<size_t>(value)];
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length, or
// length 0 for an invalid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > text.size()) return {0, 0};
  char32_t r = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// A narrow notion of printable: controls, C1 controls and a few invisible format
// characters are escaped; everything else is shown as it is.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

orvane::errs::Error ParseIntError(std::string_view field, std::string_view why) {
  return orvane::errs::Error::New(fmt::format("strconv.ParseInt: parsing {}: {}", Quote(field), why));
}

orvane::errs::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return orvane::errs::Fail(ParseIntError(s, "invalid syntax"));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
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
  if (neg) return v == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

orvane::errs::Error InvalidCron(std::string_view expr) {
  return orvane::errs::Error::New("invalid cron expression: " + Quote(expr));
}

}  // namespace

std::string Stage::String() const { return std::string(Info(value_).name); }

std::string Stage::HostPrefix() const { return std::string(Info(value_).hostPrefix); }

orvane::errs::Result<std::string> Stage::MarshalText() const { return String(); }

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
  if (doc.is_null()) {
    SetFromExactName("");
    return {};
  }
  if (!doc.is_string()) {
    return orvane::errs::Fail(fmt::format("json: cannot unmarshal {} into a value of type Stage", doc.type_name()));
  }
  SetFromExactName(doc.get_ref<const std::string&>());
  return {};
}

orvane::errs::Result<int64_t> CronExpression::Hour() const {
  // Split as the scheduler splits, so both read the same fields.
  auto fields = orvane::cron::SplitFields(text_);
  if (fields.size() < 5) return orvane::errs::Fail(InvalidCron(text_));
  auto hour = ParseInt64(fields[1]);
  if (!hour) return hour;
  if (*hour < 0 || *hour > 23) {
    return orvane::errs::Fail("invalid hour in cron expression: " + Quote(text_));
  }
  return *hour;
}

orvane::errs::Result<std::string> CronExpression::DayOfWeek() const {
  auto fields = orvane::cron::SplitFields(text_);
  if (fields.size() < 5) return orvane::errs::Fail(InvalidCron(text_));
  return std::string(fields[4]);
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeRune(text, i);
    if (len == 0) {
      auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tarn::config
