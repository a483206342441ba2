// The structured logger and its text format: levelled records of a message and
// ordered key/value attributes, written one line each as time=... level=...
// msg=... key=value. Components that only log take the narrow interface (loggr);
// the launcher's and daemon's loggers are set up by internal/pkg/logutil.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::slog {

using Level = int;
inline constexpr Level kTrace = -8;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// DEBUG, INFO, WARN, ERROR, with a signed offset when not exact (DEBUG-4, WARN+1).
std::string LevelString(Level l);
// Parses a level name (any case) with an optional signed offset: "warn+1" is 5.
errs::Result<Level> ParseLevel(std::string_view text);

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// Go-style compact duration text: 1.5s, 250ms, 2m3s, 1h0m0s, 0s.
std::string FormatDuration(Duration d);
// RFC 3339 in the local zone with exactly three fraction digits (truncated).
std::string FormatTime(Time t);

// An attribute value: text, integer, boolean, duration, point in time, error or list of texts.
class Value {
 public:
  using Storage = std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Time,
                               errs::Error, std::vector<std::string>>;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(uint64_t{i}) {}
  Value(unsigned long i) : v_(uint64_t{i}) {}
  Value(unsigned long long i) : v_(uint64_t{i}) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t) : v_(t) {}
  Value(errs::Error e) : v_(std::move(e)) {}
  Value(std::vector<std::string> l) : v_(std::move(l)) {}

  // The value's text as it appears in a log line, before quoting.
  std::string Text() const;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

struct Record {
  Time time;
  Level level;
  std::string_view message;
  const Attrs* fixed;              // attributes of the derived logger, may be null
  std::initializer_list<Attr> own; // attributes passed with the record
};

// Formats one record as a line: time=T level=L msg=M k=v...\n
std::string FormatLine(const Record& r);
// Writes `s` bare, or double-quoted with escapes when it is empty or holds a
// space, '=', '"', a control or a non-printable character.
void AppendQuotedIfNeeded(std::string& out, std::string_view s);

// Where formatted lines go. Each line is written whole, under the handler's lock.
class Handler {
 public:
  Handler(std::shared_ptr<sys::Writer> out, Level min_level)
      : out_(std::move(out)), min_level_(min_level) {}
  bool Enabled(Level l) const { return l >= min_level_; }
  void Handle(const Record& r);

 private:
  std::mutex mu_;
  std::shared_ptr<sys::Writer> out_;
  Level min_level_;
};

// A cheap, immutable logger value. Derived loggers share the handler.
class Logger {
 public:
  // A logger that discards every record.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Trace(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kTrace, msg, attrs); }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kError, msg, attrs); }

  // A logger whose records carry these attributes after the ones already fixed.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const Attrs& attrs) const;

  bool Enabled(Level l) const { return handler_ && handler_->Enabled(l); }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const Attrs> attrs_;
};

// A logger writing lines to `out` at `min_level` and above.
Logger NewTextLogger(std::shared_ptr<sys::Writer> out, Level min_level);

}  // namespace orvane::slog
