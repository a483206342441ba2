#include "orvane-common/cron/schedule.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane-common/text/text.h"
#include "orvane-common/timeutil/duration.h"

namespace orvane::cron {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Ten years cover every date that recurs at all (29 February can be eight years away).
constexpr int kSearchDays = 3660;
constexpr int64_t kDay = 86400;
// The whole seconds the clock can hold, and the last local day whose minutes all
// map to such seconds whatever the zone's offset. A time to start from may lie
// near either end when it was stored by someone else.
constexpr int64_t kFirstSecond = std::chrono::ceil<seconds>(Time::min()).time_since_epoch().count();
constexpr int64_t kLastSecond = std::chrono::floor<seconds>(Time::max()).time_since_epoch().count();
constexpr int64_t kLastDay = kLastSecond / kDay - 2;

// ---------------------------------------------------------------- parsing

constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldKind {
  std::string_view name;
  int min, max;  // the values that may be written
  int last;      // where "*" and "a/n" end
  std::span<const std::string_view> names;  // names[i] stands for min + i
  bool day = false;  // a day field: "?" stands for "*"
};

constexpr FieldKind kMinute{"minute", 0, 59, 59, {}};
constexpr FieldKind kHour{"hour", 0, 23, 23, {}};
constexpr FieldKind kDayOfMonth{"day of month", 1, 31, 31, {}, true};
constexpr FieldKind kMonth{"month", 1, 12, 12, kMonthNames};
// 7 is Sunday as well and is folded onto 0 after parsing. An open end stops at
// Saturday: running on to 7 would add Sunday to "1/2".
constexpr FieldKind kDayOfWeek{"day of week", 0, 7, 6, kDayNames, true};

struct Field {
  uint64_t bits = 0;
  // One of the items is "*" (or "?") taking every value: the field does not
  // restrict the day, whatever else the list holds.
  bool star = false;
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

errs::Result<int> ParseNumber(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return errs::Fail(fmt::format("{} is not a number", text::Quote(text)));
  }
  return v;
}

errs::Result<int> ParseValue(std::string_view text, const FieldKind& kind) {
  for (size_t i = 0; i < kind.names.size(); ++i) {
    if (EqualFold(text, kind.names[i])) return kind.min + static_cast<int>(i);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return errs::Fail(fmt::format("{} is neither a number nor a name", text::Quote(text)));
  }
  auto v = ParseNumber(text);
  if (!v) return v;
  if (*v < kind.min || *v > kind.max) {
    return errs::Fail(fmt::format("{} is out of range {}-{}", *v, kind.min, kind.max));
  }
  return v;
}

// One list item: "*", "v", "a-b", each optionally "/step".
errs::Status ParseItem(std::string_view item, const FieldKind& kind, Field& out) {
  std::string_view range = item;
  std::optional<int> step;
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    auto s = ParseNumber(item.substr(slash + 1));
    if (!s) return errs::Fail(s.error());
    if (*s <= 0) return errs::Fail(fmt::format("step {} is not positive", *s));
    step = *s;
  }
  if (kind.day && range == "?") range = "*";
  // "*/1" still takes every value; "*/2" restricts.
  if (range == "*" && step.value_or(1) == 1) out.star = true;
  int lo = kind.min, hi = kind.last;
  if (range != "*") {
    size_t dash = range.find('-');
    auto first = ParseValue(range.substr(0, dash), kind);
    if (!first) return errs::Fail(first.error());
    lo = *first;
    if (dash != std::string_view::npos) {
      auto last = ParseValue(range.substr(dash + 1), kind);
      if (!last) return errs::Fail(last.error());
      hi = *last;
      if (lo > hi) return errs::Fail(fmt::format("range {}-{} runs backwards", lo, hi));
    } else if (!step) {
      hi = lo;
    } else {
      hi = std::max(lo, kind.last);  // "7/2" is Sunday alone
    }
  }
  for (int64_t v = lo; v <= hi; v += step.value_or(1)) out.bits |= uint64_t{1} << v;
  return {};
}

errs::Result<Field> ParseField(std::string_view text, const FieldKind& kind) {
  Field f;
  for (size_t pos = 0;;) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    if (item.empty()) return errs::Fail(fmt::format("{}: empty list item", kind.name));
    if (auto s = ParseItem(item, kind, f); !s) return errs::Fail(errs::Error::Wrap(s.error(), kind.name));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

// ---------------------------------------------------------------- local time

struct Civil {
  int64_t day;        // days since 1970-01-01 on the local calendar
  int minuteOfDay;
};

long Offset(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

Civil ToCivil(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  auto d = sys_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
  return {d.time_since_epoch().count(), tm.tm_hour * 60 + tm.tm_min};
}

// The instants whose local time is the civil second `local` (seconds since 1970 on the
// local calendar): none in a gap, two in a repeated hour. Offsets are sampled a day
// either side, so any single change of offset near `local` is seen.
std::vector<time_t> Instants(int64_t local) {
  std::vector<long> offsets;
  for (int64_t probe : {local - kDay, local, local + kDay}) {
    long o = Offset(static_cast<time_t>(probe));
    if (std::find(offsets.begin(), offsets.end(), o) == offsets.end()) offsets.push_back(o);
  }
  std::vector<time_t> out;
  for (long o : offsets) {
    auto t = static_cast<time_t>(local - o);
    if (Offset(t) == o && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first instant after `after` that shows the civil minute `local`. A minute in a
// gap maps to the first minute after the gap.
std::optional<Time> Resolve(int64_t local, Time after) {
  std::vector<time_t> instants = Instants(local);
  for (int64_t next = local + 60; instants.empty() && next <= local + kDay; next += 60) instants = Instants(next);
  for (time_t t : instants) {
    // Converting a second beyond the clock's range would overflow its count.
    if (t <= kFirstSecond || t >= kLastSecond) continue;
    Time at = std::chrono::system_clock::from_time_t(t);
    if (at > after) return at;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- schedules

class FieldSchedule : public Schedule {
 public:
  FieldSchedule(Field minute, Field hour, Field dom, Field month, Field dow)
      : minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow) {
    if (dow_.bits & (uint64_t{1} << 7)) dow_.bits = (dow_.bits | 1) & ~(uint64_t{1} << 7);
  }

  // Walks the local calendar forward from the minute after `after`, so a repeated
  // hour is visited once, and maps each matching minute to a real instant.
  Time Next(Time after) const override {
    Civil from = ToCivil(after);
    int firstMinute = from.minuteOfDay + 1;
    for (int64_t day = from.day; day < from.day + kSearchDays && day <= kLastDay; ++day, firstMinute = 0) {
      year_month_day ymd{sys_days(days(day))};
      if (!Has(month_, static_cast<unsigned>(ymd.month()))) {
        auto next = std::chrono::year_month(ymd.year() / ymd.month()) + std::chrono::months(1);
        day = sys_days(next / 1).time_since_epoch().count() - 1;
        continue;
      }
      if (!DayMatches(ymd)) continue;
      for (int m = firstMinute; m < 24 * 60; ++m) {
        if (!Has(hour_, m / 60)) {
          m = (m / 60 + 1) * 60 - 1;
          continue;
        }
        if (!Has(minute_, m % 60)) continue;
        if (auto t = Resolve(day * kDay + m * 60, after)) return *t;
      }
    }
    return Time{};
  }

 private:
  static bool Has(const Field& f, unsigned v) { return (f.bits >> v) & 1; }

  bool DayMatches(const year_month_day& ymd) const {
    bool dom = Has(dom_, static_cast<unsigned>(ymd.day()));
    bool dow = Has(dow_, std::chrono::weekday(sys_days(ymd)).c_encoding());
    if (dom_.star || dow_.star) return dom && dow;
    return dom || dow;
  }

  Field minute_, hour_, dom_, month_, dow_;
};

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(seconds delay) : delay_(delay) {}
  Time Next(Time after) const override {
    Time from = std::chrono::floor<seconds>(after);
    // Beyond the clock's range the sum would wrap round into the past and be due at once.
    if (from > Time::max() - delay_) return Time{};
    return from + delay_;
  }

 private:
  seconds delay_;
};

errs::Result<std::shared_ptr<const Schedule>> ParseFields(std::span<const std::string_view> parts) {
  if (parts.size() != 5) return errs::Fail(fmt::format("expected 5 fields, found {}", parts.size()));
  std::array<Field, 5> fields;
  const std::array<const FieldKind*, 5> kinds{&kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  for (size_t i = 0; i < 5; ++i) {
    auto f = ParseField(parts[i], *kinds[i]);
    if (!f) return errs::Fail(f.error());
    fields[i] = *f;
  }
  return std::make_shared<const FieldSchedule>(fields[0], fields[1], fields[2], fields[3], fields[4]);
}

errs::Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::span<const std::string_view> parts) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors{{
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  }};
  std::string_view head = parts[0];
  for (const auto& [name, fields] : kDescriptors) {
    if (head != name) continue;
    if (parts.size() > 1) return errs::Fail(fmt::format("{} takes no argument", name));
    return ParseFields(SplitFields(fields));
  }
  if (head != "@every") return errs::Fail(fmt::format("unknown descriptor {}", text::Quote(head)));
  if (parts.size() != 2) return errs::Fail("@every takes one duration");
  auto d = timeutil::ParseDuration(parts[1]);
  if (!d) return errs::Fail(d.error());
  if (d->count() <= 0) return errs::Fail(fmt::format("duration {} is not positive", text::Quote(parts[1])));
  return std::make_shared<const EverySchedule>(std::max(seconds(1), std::chrono::floor<seconds>(*d)));
}

}  // namespace

std::vector<std::string_view> SplitFields(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  std::vector<std::string_view> fields;
  for (size_t start = text.find_first_not_of(kWhiteSpace); start != std::string_view::npos;) {
    size_t end = std::min(text.find_first_of(kWhiteSpace, start), text.size());
    fields.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kWhiteSpace, end);
  }
  return fields;
}

errs::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  std::vector<std::string_view> fields = SplitFields(spec);
  bool descriptor = !fields.empty() && fields[0].starts_with('@');
  auto s = descriptor ? ParseDescriptor(fields) : ParseFields(fields);
  if (!s) return errs::Fail(errs::Error::Wrap(s.error(), fmt::format("invalid cron expression {}", text::Quote(spec))));
  return s;
}

}  // namespace orvane::cron
