#include "orvane-common/slog/slog.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

namespace orvane::slog {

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

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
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

// Decodes one UTF-8 sequence; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b >= 0xF8 || i + len > s.size()) return 0;
  r = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsUnicodePrint(char32_t r) {
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF ||
      r == 0xFFFD || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  return !IsUnicodeSpace(r) || r == 0x20;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7F)) return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, r);
    if (len == 0 || IsUnicodeSpace(r) || !IsUnicodePrint(r)) return true;
    i += len;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (IsUnicodePrint(r)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += r > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(r))
                        : fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      i += len;
    }
  }
  out += '"';
}

void AppendAttr(std::string& line, const Attr& a) {
  line += ' ';
  AppendQuotedIfNeeded(line, a.key);
  line += '=';
  AppendQuotedIfNeeded(line, a.value.Text());
}

}  // namespace

void AppendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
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

void Handler::Handle(const Record& r) {
  std::string line = FormatLine(r);
  std::lock_guard lock(mu_);
  // A lost record is not reported: logging never fails its caller.
  [[maybe_unused]] auto s = out_->Write(line);
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  handler_->Handle(Record{std::chrono::system_clock::now(), l, msg, attrs_.get(), attrs});
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(Attrs(attrs));
}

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
