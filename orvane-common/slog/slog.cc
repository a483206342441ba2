/*
 * Turns log records into one text line each, as key=value pairs, and hands each line to a shared
 * writer. Logger::Log checks the level and builds a Record from the time, the level, the message,
 * the logger's fixed attributes and the call's own. Handler::Handle renders that Record with
 * FormatLine and writes it under a mutex. FormatLine writes time, level and message, then each
 * attribute through Value::Text, quoting any text that NeedsQuoting. Logger::With returns a copy
 * holding a new shared attribute list, so a derived logger leaves its parent's list unchanged.
 */
#include "orvane-common/slog/slog.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "orvane-common/text/text.h"

namespace orvane::slog {

// Names the nearest standard level at or below l and appends the signed distance from it, so
// kWarn+2 gives "WARN+2". Levels below kInfo are all named from DEBUG, so one under kDebug reads
// as "DEBUG-1".
std::string LevelString(Level l) {
  auto rel = [](const char* name, int diff) {
    if (diff == 0) return std::string(name);
    return fmt::format("{}{:+d}", name, diff);
  };
  if (l < kInfo) return rel("DEBUG", l - kDebug);
  if (l < kWarn) return rel("INFO", l - kInfo);
  if (l < kError) return rel("WARN", l - kWarn);
  return rel("ERROR", l - kError);
}

// Takes a name in any case with an optional signed offset, as "warn-1" or "INFO+2", split at the
// first '+' or '-'. A '-' stays in the number so from_chars reads it as negative, while a '+' is
// skipped because from_chars rejects it. "INFO+" fails because its number is empty.
errs::Result<Level> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int offset = 0;
  size_t sign = text.find_first_of("+-");
  if (sign != std::string_view::npos) {
    name = text.substr(0, sign);
    std::string_view num = text.substr(sign + (text[sign] == '+' ? 1 : 0));
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
      return errs::Fail(fmt::format("invalid offset in level \"{}\"", text));
    }
  }
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  Level base;
  if (upper == "DEBUG") {
    base = kDebug;
  } else if (upper == "INFO") {
    base = kInfo;
  } else if (upper == "WARN") {
    base = kWarn;
  } else if (upper == "ERROR") {
    base = kError;
  } else {
    return errs::Fail(fmt::format("unknown level name \"{}\"", name));
  }
  // An offset that carries the level past the range of Level is as invalid as one
  // that is not a number at all.
  Level level;
  if (__builtin_add_overflow(base, offset, &level)) {
    return errs::Fail(fmt::format("invalid offset in level \"{}\"", text));
  }
  return level;
}

namespace {

// Writes the fraction v/10^prec without trailing zeros (and without the point
// when the fraction is zero) in front of `tail`; returns v/10^prec.
uint64_t PrependFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Peels off prec digits from the low end and drops zeros until the first nonzero one, which
  // removes the trailing zeros: v=1500000 with prec=6 writes ".5" and returns 1.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

// Below one second it picks the unit that keeps the whole part under 1000, so 1500 ns gives
// "1.5µs". From one second up it writes hours, minutes and seconds, so 3661.5e9 ns gives
// "1h1m1.5s". Zero hours, or zero hours and minutes, are left out at the front.
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating as unsigned keeps INT64_MIN representable, since -ns would overflow.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = PrependFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Writes local time in ISO 8601 form with milliseconds. floor, rather than truncation, keeps the
// millisecond part non-negative for times before the epoch. The zone is 'Z' at offset zero and
// ±hh:mm otherwise, so a tm_gmtoff of -19800 gives "-05:30".
std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  int64_t ms = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long long>(ms));
  std::string out(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(Time t) const { return FormatTime(t); }
    // An empty error prints as "<nil>".
    std::string operator()(const errs::Error& e) const { return e ? e.Text() : "<nil>"; }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

namespace {

// Go's rule for the text handler: quoted when empty, or holding a space, '=', '"',
// a control, an invalid byte, U+FFFD or anything else not printable (every space
// but U+0020 is among those). A backslash alone needs no quotes.
bool NeedsQuoting(std::string_view s) {
  // An empty key or value is quoted so that it still shows in the line.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (r.value < 0x80) {
      // Bytes up to and including the space cover the control characters; 0x7F is DEL.
      if (r.value != '\\' && (r.value <= ' ' || r.value == '=' || r.value == '"' || r.value == 0x7F)) return true;
    } else if (!r.valid || r.value == text::kRuneError || !text::IsPrint(r.value)) {
      return true;
    }
    i += r.size;
  }
  return false;
}

// Each attribute adds " key=value", with the key and the value each quoted by the same rule as the
// message.
void AppendAttr(std::string& line, const Attr& a) {
  line += ' ';
  AppendQuotedIfNeeded(line, a.key);
  line += '=';
  AppendQuotedIfNeeded(line, a.value.Text());
}

}  // namespace

void AppendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string FormatLine(const Record& r) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += FormatTime(r.time);
  line += " level=";
  line += LevelString(r.level);
  line += " msg=";
  AppendQuotedIfNeeded(line, r.message);
  if (r.fixed) {
    for (const Attr& a : *r.fixed) AppendAttr(line, a);
  }
  for (const Attr& a : r.own) AppendAttr(line, a);
  line += '\n';
  return line;
}

// The line is formatted before the lock is taken, so only the write is serialized and lines
// written by this handler do not interleave.
void Handler::Handle(const Record& r) {
  std::string line = FormatLine(r);
  std::lock_guard lock(mu_);
  // A lost record is not reported: logging never fails its caller.
  [[maybe_unused]] auto s = out_->Write(line);
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // A disabled level returns before the clock is read or anything is formatted.
  if (!Enabled(l)) return;
  handler_->Handle(Record{std::chrono::system_clock::now(), l, msg, attrs_.get(), attrs});
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(Attrs(attrs));
}

// Without a handler the copy is returned unchanged. Otherwise the inherited attributes come first
// and the new ones follow, with duplicates kept, so With({a}).With({b}) logs a then b.
Logger Logger::With(const Attrs& attrs) const {
  Logger d = *this;
  if (!handler_) return d;
  auto merged = std::make_shared<Attrs>();
  if (attrs_) *merged = *attrs_;
  merged->insert(merged->end(), attrs.begin(), attrs.end());
  d.attrs_ = std::move(merged);
  return d;
}

Logger NewTextLogger(std::shared_ptr<sys::Writer> out, Level min_level) {
  return Logger(std::make_shared<Handler>(std::move(out), min_level));
}

}  // namespace orvane::slog
