// The runtime file's JSON form: strict, typed decoding of the first JSON value and
// a compact encoder that writes keys in a fixed order.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/pkg/config/runtime.h"
#include "orvane-common/jsonutil/jsonutil.h"
#include "orvane-common/text/text.h"

namespace tarn::config {
namespace {

using Json = nlohmann::ordered_json;
using orvane::errs::Fail;
using orvane::errs::Result;
using orvane::errs::Status;
using orvane::text::AppendJSONString;

// ---- base64 (standard alphabet, padded) ----

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one character of the standard alphabet to its 6-bit value, e.g. 'A' to 0, 'a' to 26, '0' to
// 52; -1 marks any other character, including '=' and line ends, which the decoder handles itself.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard base64. Each full group of three bytes becomes four characters; an empty input
// gives an empty string.
std::string EncodeBase64(const Bytes& in) {
  std::string out;
  size_t i = 0;
  // Packs three bytes into 24 bits and emits them as four 6-bit indices, high bits first, from
  // shift 18 down to 0.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
  }
  // One or two bytes are left over. One byte 0x41 gives v = 0x410000, indices 16 and 16, so
  // "QQ=="; two bytes give three characters and one '='.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Reverses EncodeBase64. Carriage returns and line feeds are skipped anywhere. Errors name only a
// byte offset, never the data, since the values can be secrets.
Result<Bytes> DecodeBase64(std::string_view s) {
  auto corrupt = [](size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  Bytes out;
  uint32_t group = 0;
  int count = 0;
  size_t i = 0;
  auto skipLineEnds = [&] {
    while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  };
  // Loop invariant: `group` holds `count` six-bit values (0 to 3) not yet turned into bytes.
  for (skipLineEnds(); i < s.size(); skipLineEnds()) {
    char c = s[i];
    // Padding ends the data. At least two characters of the group must come before it, and exactly
    // 4 - count '=' signs must follow, with only line ends after them.
    if (c == '=') {
      if (count < 2) return corrupt(i);
      for (int need = 4 - count; need > 0; --need) {
        skipLineEnds();
        if (i >= s.size() || s[i] != '=') return corrupt(i >= s.size() ? s.size() : i);
        ++i;
      }
      skipLineEnds();
      if (i < s.size()) return corrupt(i);
      // Shifts the partial group as if the missing characters were zero. For "QQ==", count is 2
      // and group 1040 becomes 0x410000, so one byte, 0x41, is emitted.
      group <<= 6 * (4 - count);
      out.push_back(static_cast<uint8_t>(group >> 16));
      if (count == 3) out.push_back(static_cast<uint8_t>(group >> 8));
      return out;
    }
    int v = Base64Value(c);
    if (v < 0) return corrupt(i);
    group = group << 6 | static_cast<uint32_t>(v);
    ++i;
    // Each complete group of four characters yields three bytes, taken from bits 16, 8 and 0.
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Unpadded input must end on a group boundary; a dangling partial group is reported at the end
  // offset.
  if (count != 0) return corrupt(s.size());
  return out;
}

// ---- JSON text ----

// Writes members of one object, skipping those its caller found empty.
class ObjectWriter {
 public:
  // The object is opened on construction and closed when the writer is destroyed. A temporary
  // writer therefore closes at the end of its full expression, and a named one at the end of its
  // scope.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // Adds the separating comma for every member but the first. It returns the output string, so the
  // caller appends the value right after the colon.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJSONString(out_, key);
    out_ += ':';
    return out_;
  }
  // Empty strings are left out entirely. The decoder leaves an absent key at its empty default, so
  // this round-trips.
  void String(std::string_view key, std::string_view value) {
    if (!value.empty()) AppendJSONString(Key(key), value);
  }
  // Only true is written; a false switch leaves no member, and the decoder's default is false.
  void Bool(std::string_view key, bool value) {
    if (value) Key(key) += "true";
  }
  // Bytes are stored as padded base64 text; an empty value is skipped like an empty string.
  void Binary(std::string_view key, const Bytes& value) {
    if (!value.empty()) AppendJSONString(Key(key), EncodeBase64(value));
  }
  template <class T, class F>
  void Map(std::string_view key, const std::map<std::string, T>& m, F&& writeValue) {
    // An empty map writes no key at all. A non-empty one opens a nested object in the same buffer;
    // each entry's key comes from the inner writer and its value from `writeValue`.
    if (m.empty()) return;
    std::string& out = Key(key);
    ObjectWriter inner(out);
    for (const auto& [name, value] : m) writeValue(inner.Key(name), value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// ---- decoding ----

std::unexpected<orvane::errs::Error> TypeError(const Json& v, const std::string& where, std::string_view want) {
  // Builds the uniform type-mismatch error from the JSON type name, the quoted member path and the
  // wanted type; the value itself is never quoted.
  return Fail(fmt::format("json: cannot unmarshal {} into {} of type {}", v.type_name(), where, want));
}

// Extends a quoted dotted path. Member("", "keys") gives "\"keys\"", and Member("\"keys\"", "x")
// drops the closing quote to give "\"keys.x\"".
std::string Member(const std::string& where, std::string_view name) {
  return where.empty() ? "\"" + std::string(name) + "\"" : where.substr(0, where.size() - 1) + "." + std::string(name) + "\"";
}

using Decode = std::function<Status(const Json&, const std::string&)>;
// One decodable member. `decode` is a closure over a reference to the target field, so the fields
// must outlive the list.
struct Field {
  std::string_view name;
  Decode decode;
};

// Members match by exact name first, then without regard to letter case; members
// without a field are ignored.
Status DecodeObject(const Json& v, const std::string& where, std::string_view type, const std::vector<Field>& fields) {
  // A null object decodes to nothing, so the target keeps its current values.
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, where.empty() ? "the runtime configuration" : where, type);
  for (const auto& [name, value] : v.items()) {
    const Field* match = nullptr;
    // An exact name match takes priority over a case-insensitive one. The second loop runs only
    // when the first found nothing, and then keeps the first field that matches ignoring case.
    for (const Field& f : fields) {
      if (f.name == name) match = &f;
    }
    for (const Field& f : fields) {
      if (match == nullptr && orvane::jsonutil::EqualFold(f.name, name)) match = &f;
    }
    if (match == nullptr) continue;
    // The first failing member stops the decode; its path is built from the field's own spelling,
    // not the member's.
    if (auto s = match->decode(value, Member(where, match->name)); !s) return s;
  }
  return {};
}

// Decoder makers. Each one returns a closure that writes into `out` only on success. For most
// kinds, null leaves the target unchanged.
Decode String(std::string& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(v, where, "string");
    out = v.get<std::string>();
    return {};
  };
}

Decode Boolean(bool& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return TypeError(v, where, "bool");
    out = v.get<bool>();
    return {};
  };
}

// Unlike strings, a null binary clears the target; invalid base64 is wrapped with the member path.
Decode Binary(Bytes& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_string()) return TypeError(v, where, "binary");
    auto b = DecodeBase64(v.get_ref<const std::string&>());
    if (!b) return Fail(orvane::errs::Error::Wrap(b.error(), where));
    out = std::move(*b);
    return {};
  };
}

// Times go through parseRFC3339, so the year-1 zero instant decodes to TimePoint{}.
Decode Time(TimePoint& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(v, where, "time");
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return Fail(orvane::errs::Error::Wrap(t.error(), where));
    out = *t;
    return {};
  };
}

// Accepts any form parseUUID takes; null leaves the identity as it was.
Decode Identity(UUID& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(v, where, "UUID");
    auto id = parseUUID(v.get_ref<const std::string&>());
    if (!id) return Fail(orvane::errs::Error::Wrap(id.error(), where));
    out = *id;
    return {};
  };
}

// The stage text is handed to Stage::SetFromExactName; no error is produced here for an unknown
// stage name.
Decode StageField(Stage& out) {
  return [&out](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(v, where, "Stage");
    out.SetFromExactName(v.get_ref<const std::string&>());
    return {};
  };
}

// Each entry is decoded into a fresh value, so null stores an empty one.
template <class T>
Decode Map(std::map<std::string, T>& out, std::function<Decode(T&)> element) {
  // Entries are merged into `out`, not replacing it. Each entry decodes into a fresh value, so a
  // partial object starts from defaults rather than from an existing entry.
  return [&out, element](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v, where, "object");
    for (const auto& [name, value] : v.items()) {
      T fresh{};
      if (auto s = element(fresh)(value, Member(where, name)); !s) return s;
      out[name] = std::move(fresh);
    }
    return {};
  };
}

// A record that may be absent: null removes it, an object fills it in.
template <class T>
Decode Optional(std::optional<T>& out, std::function<std::vector<Field>(T&)> fields, std::string_view type) {
  // When the record is already present, an object updates it member by member; otherwise a default
  // record is created first and then filled.
  return [&out, fields, type](const Json& v, const std::string& where) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_object()) return TypeError(v, where, type);
    if (!out) out.emplace();
    return DecodeObject(v, where, type, fields(*out));
  };
}

// Field tables for nested records; each call binds the table to the record it is given.
std::vector<Field> FeatureFields(FeatureState& f) { return {{"enabled", Boolean(f.Enabled)}}; }
std::vector<Field> TunnelFields(TunnelState& t) { return {{"enabled", Boolean(t.Enabled)}}; }
std::vector<Field> PasswordFields(HashSalt& p) { return {{"hash", Binary(p.Hash)}, {"salt", Binary(p.Salt)}}; }

// Forwards to nlohmann's tree builder but keeps where parsing failed, so that errors
// can say where without quoting the file (it holds credentials).
// It also refuses nesting deeper than jsonutil::kMaxDepth: each level costs the tree
// far more than the one byte of text that opens it.
struct PositionKeepingSax {
  // Wraps the stock DOM builder with its exceptions off; every event is forwarded to it, and the
  // depth limit and error position are added here.
  explicit PositionKeepingSax(Json& root) : dom(root, false) {}
  nlohmann::detail::json_sax_dom_parser<Json> dom;
  size_t errorAt = 0;
  int depth = 0;
  bool tooDeep = false;

  // Both arrays and objects count toward the depth. Returning false makes the parser stop and sets
  // `tooDeep` for the caller to report.
  bool opened() {
    tooDeep = ++depth > orvane::jsonutil::kMaxDepth;
    return !tooDeep;
  }

  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom.number_float(v, s); }
  bool string(std::string& v) { return dom.string(v); }
  bool binary(Json::binary_t& v) { return dom.binary(v); }
  bool start_object(std::size_t n) { return opened() && dom.start_object(n); }
  bool key(std::string& k) { return dom.key(k); }
  // Closing a container gives back one level, so only nesting depth is limited, not the total
  // number of containers.
  bool end_object() {
    --depth;
    return dom.end_object();
  }
  bool start_array(std::size_t n) { return opened() && dom.start_array(n); }
  bool end_array() {
    --depth;
    return dom.end_array();
  }
  // Records the byte position, then returns false so that parsing stops without throwing.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    errorAt = position;
    return false;
  }
};

// Parses only the first JSON value. Non-strict mode stops after it, so trailing text is ignored.
Result<Json> ParseFirstValue(std::string_view data) {
  // Empty or whitespace-only input is reported as end of data rather than as a syntax error.
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(orvane::errs::EndOfData());
  Json root;
  PositionKeepingSax sax(root);
  bool ok = false;
  try {
    // Any exception escaping the parser counts as a failed parse, so no exception leaves this
    // function.
    ok = Json::sax_parse(data.begin(), data.end(), &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return root;
  if (sax.tooDeep) return Fail(orvane::jsonutil::MaxDepthExceeded());
  // An error at or past the last byte means the text stopped mid-value, such as "{\"a\":"; any
  // other position is reported by offset only.
  if (sax.errorAt >= data.size()) return Fail(orvane::errs::UnexpectedEndOfData());
  return Fail(fmt::format("invalid JSON near byte {}", sax.errorAt));
}

// ---- time ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Day count from 1970-01-01 in the proleptic Gregorian calendar. Years are shifted to start in
  // March, so the leap day falls last in a 400-year era of 146097 days. 1970-01-01 gives 0, and
  // 2000-03-01 gives 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, again through March-based years and 400-year eras. z = 0 yields 1970,
// 1, 1, and z = -1 yields 1969-12-31.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Reads exactly `n` decimal digits starting at `at`. It fails if the text is too short or any
// character is not a digit.
bool Digits(std::string_view s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Seconds since the epoch of the year-1 zero instant that marks "no time".
constexpr int64_t kZeroTimeUnix = -62135596800;

}  // namespace

// Strict form "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", with an upper-case T and Z only. The
// result is UTC.
Result<TimePoint> parseRFC3339(std::string_view s) {
  auto bad = [] { return Fail("time is not in RFC 3339 form"); };
  unsigned year, month, day, hour, minute, second;
  // The 4-digit year is checked first; the size check then guarantees that s[19] exists for the
  // fraction test below.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  // The fraction is scaled digit by digit from 10^8 down. ".5" gives 500000000 ns and ".000001"
  // gives 1000 ns. A dot with no digits is rejected.
  if (s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    // Requires "+HH:MM" or "-HH:MM" in full; the size test keeps s[i + 3] in bounds before it is
    // read.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return Fail("time zone offset out of range");
    // The offset is subtracted from local time to reach UTC: 12:00+05:30 has offset 19800 s and
    // becomes 06:30Z.
    offset = (s[i] == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return Fail("month out of range");
  // February 29 is accepted only in Gregorian leap years (2000 yes, 1900 no).
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return Fail("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return Fail("time of day out of range");
  int64_t unix = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The zero instant is mapped before the range check, because year 1 lies outside the
  // representable range. Since the offset is applied first, 0001-01-01T01:00:00+01:00 maps to it
  // too.
  if (unix == kZeroTimeUnix && nanos == 0) return TimePoint{};
  // TimePoint counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  // kLimit is 9223372035 seconds, so even the largest fraction added to it still fits in 64-bit
  // nanoseconds.
  if (unix > kLimit || unix < -kLimit) return Fail("time out of range");
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(unix) +
                                                                   std::chrono::nanoseconds(nanos))};
}

// Always writes UTC with a trailing Z, and writes TimePoint{} as the year-1 text that parseRFC3339
// maps back to it.
std::string formatRFC3339(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Floor division, so times before 1970 keep a positive fraction. -1 ns becomes secs -1 and frac
  // 999999999, which formats as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // The same floor step for days, so that `rem` is always within 0 to 86399.
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // Trailing zeros are dropped: 500000000 ns prints as ".5", and 120000000 ns as ".12".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

// Hex digits of either case are accepted, and the result is the 16 bytes in text order.
Result<UUID> parseUUID(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID id{};
  // Bare 32-digit form, with no dashes; each byte is read from two consecutive characters.
  if (s.size() == 32) {
    for (size_t i = 0; i < 16; ++i) {
      int hi = hex(s[2 * i]), lo = hex(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("invalid UUID format");
      id[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
  }
  // 45 characters is the 36-character form behind a "urn:uuid:" prefix in any letter case; 38
  // characters is the same form inside braces.
  if (s.size() == 45) {
    if (!orvane::jsonutil::EqualFold(s.substr(0, 9), "urn:uuid:")) return Fail("invalid urn prefix");
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return Fail(fmt::format("invalid UUID length: {}", s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail("invalid UUID format");
  // Offset of each byte's first hex digit in the canonical text, stepping over the dashes at 8,
  // 13, 18 and 23; byte 4, for example, starts at 9.
  static constexpr size_t kStarts[] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex(s[kStarts[i]]), lo = hex(s[kStarts[i] + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Lower-case canonical text, 8-4-4-4-12, with dashes placed before bytes 4, 6, 8 and 10.
std::string formatUUID(const UUID& id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

// Decodes into a default RuntimeFields. Members that are absent or null keep their defaults,
// unknown members are ignored, and the first type or format error fails the whole decode.
Result<RuntimeFields> decodeRuntimeConfig(std::string_view data) {
  auto doc = ParseFirstValue(data);
  if (!doc) return Fail(doc.error());
  RuntimeFields f;
  // A file whose first value is JSON null decodes as an empty store.
  if (doc->is_null()) return f;
  std::vector<Field> fields{
      {"access_token", String(f.AccessToken)},
      {"client_id", String(f.ClientID)},
      {"client_secret", String(f.ClientSecret)},
      {"daemon_display_name", String(f.DaemonDisplayName)},
      {"daemon_uuid", Identity(f.DaemonUUID)},
      {"features", Map<FeatureState>(f.Features, [](FeatureState& e) -> Decode {
         return [&e](const Json& v, const std::string& w) { return DecodeObject(v, w, "feature", FeatureFields(e)); };
       })},
      {"node", Optional<NodeConfig>(f.NodeConfig,
                                    [](NodeConfig& n) -> std::vector<Field> {
                                      return {{"manager_address", String(n.ManagerAddress)}, {"node_id", String(n.NodeID)}};
                                    },
                                    "NodeConfig")},
      {"passwords", Map<HashSalt>(f.Passwords, [](HashSalt& e) -> Decode {
         return [&e](const Json& v, const std::string& w) { return DecodeObject(v, w, "hashSalt", PasswordFields(e)); };
       })},
      {"refresh_token", String(f.RefreshToken)},
      {"report", Optional<ReportConfig>(f.ReportConfig,
                                        [](ReportConfig& r) -> std::vector<Field> { return {{"cron", String(r.Cron)}}; },
                                        "ReportConfig")},
      {"keys", Map<Bytes>(f.Secrets, [](Bytes& e) { return Binary(e); })},
      {"stage", StageField(f.Stage)},
      {"timestamps", Map<TimePoint>(f.Timestamps, [](TimePoint& e) { return Time(e); })},
      {"tunnels", Map<TunnelState>(f.Tunnels, [](TunnelState& e) -> Decode {
         return [&e](const Json& v, const std::string& w) { return DecodeObject(v, w, "tunnel", TunnelFields(e)); };
       })},
      {"update", Optional<UpdateRecord>(f.UpdateConfig,
                                        [](UpdateRecord& u) -> std::vector<Field> {
                                          return {{"cron",
                                                   [&u](const Json& v, const std::string& w) -> Status {
                                                     // The cron starts from its current text, so a null
                                                     // member leaves the expression unchanged; only a
                                                     // string replaces it.
                                                     std::string text = u.Cron.String();
                                                     if (auto s = String(text)(v, w); !s) return s;
                                                     u.Cron = CronExpression(text);
                                                     return {};
                                                   }},
                                                  {"pause_until",
                                                   [&u](const Json& v, const std::string& w) -> Status {
                                                     // Null removes a pause; a string must be an RFC 3339
                                                     // time.
                                                     if (v.is_null()) {
                                                       u.PauseUntil.reset();
                                                       return {};
                                                     }
                                                     TimePoint t{};
                                                     if (auto s = Time(t)(v, w); !s) return s;
                                                     u.PauseUntil = t;
                                                     return {};
                                                   }}};
                                        },
                                        "UpdateConfig")},
  };
  // A top-level value of any type but object or null is rejected; the error message names only the
  // type.
  if (!doc->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into the runtime configuration", doc->type_name()));
  }
  if (auto s = DecodeObject(*doc, "", "runtime configuration", fields); !s) return Fail(s.error());
  return f;
}

// Writes members in the same fixed order as the decoding table. Empty strings and maps are left
// out, and the inner scope closes the top-level object before the line end is added.
std::string encodeRuntimeConfig(const RuntimeFields& f) {
  std::string out;
  {
    ObjectWriter w(out);
    w.String("access_token", f.AccessToken);
    w.String("client_id", f.ClientID);
    w.String("client_secret", f.ClientSecret);
    w.String("daemon_display_name", f.DaemonDisplayName);
    // The identity is written on every save, unlike the text fields, which are skipped when empty.
    AppendJSONString(w.Key("daemon_uuid"), formatUUID(f.DaemonUUID));
    // Each entry's value is a nested object; a disabled switch comes out as {} and decodes back as
    // disabled.
    w.Map("features", f.Features, [](std::string& o, const FeatureState& s) {
      ObjectWriter(o).Bool("enabled", s.Enabled);
    });
    if (f.NodeConfig) {
      ObjectWriter n(w.Key("node"));
      n.String("manager_address", f.NodeConfig->ManagerAddress);
      n.String("node_id", f.NodeConfig->NodeID);
    }
    w.Map("passwords", f.Passwords, [](std::string& o, const HashSalt& p) {
      ObjectWriter h(o);
      h.Binary("hash", p.Hash);
      h.Binary("salt", p.Salt);
    });
    w.String("refresh_token", f.RefreshToken);
    if (f.ReportConfig) ObjectWriter(w.Key("report")).String("cron", f.ReportConfig->Cron);
    w.Map("keys", f.Secrets, [](std::string& o, const Bytes& b) { AppendJSONString(o, EncodeBase64(b)); });
    // An unset stage is left out, so loading falls back to whatever the loader applies for an
    // unset stage.
    if (f.Stage != kStageUnset) AppendJSONString(w.Key("stage"), f.Stage.String());
    w.Map("timestamps", f.Timestamps, [](std::string& o, const TimePoint& t) { AppendJSONString(o, formatRFC3339(t)); });
    w.Map("tunnels", f.Tunnels, [](std::string& o, const TunnelState& s) {
      ObjectWriter(o).Bool("enabled", s.Enabled);
    });
    if (f.UpdateConfig) {
      ObjectWriter u(w.Key("update"));
      u.String("cron", f.UpdateConfig->Cron.String());
      // pause_until is written only when a pause is set; decoding an update record without it
      // leaves PauseUntil empty.
      if (f.UpdateConfig->PauseUntil) AppendJSONString(u.Key("pause_until"), formatRFC3339(*f.UpdateConfig->PauseUntil));
    }
  }
  out += '\n';
  return out;
}

}  // namespace tarn::config
