#include "orvane-common/cron/schedule.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/cron/scoped_tz.h"

namespace orvane::cron {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;
using testing::HasSubstr;

// A UTC instant written as text, "2024-03-31 01:00:00"; seconds may be fractional.
Time UTC(const std::string& text) {
  struct tm tm {};
  double secs = 0;
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
             &secs) < 5) {
    ADD_FAILURE() << "bad time " << text;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  auto whole = std::chrono::system_clock::from_time_t(timegm(&tm));
  return whole + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(secs));
}

std::string Show(Time t) {
  if (t == Time{}) return "never";
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

TEST(SplitFields, SplitsAtEveryKindOfWhiteSpace) {
  struct Case {
    const char* text;
    std::vector<std::string_view> want;
  };
  for (const Case& c : {
           Case{"0 3 * * *", {"0", "3", "*", "*", "*"}},
           Case{"0 3 * * *\n", {"0", "3", "*", "*", "*"}},
           Case{"\r\n 0\t3\v*\f*\r*  \t", {"0", "3", "*", "*", "*"}},
           Case{"@every\t1h", {"@every", "1h"}},
           Case{"", {}},
           Case{" \t\n", {}},
           // Only ASCII white space separates: a no-break space is part of a field.
           Case{"0\u00a03", {"0\u00a03"}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_THAT(SplitFields(c.text), ElementsAreArray(c.want));
  }
}

TEST(Parse, AcceptsStandardFieldsAndDescriptors) {
  for (const char* spec : {"* * * * *", "0 1 * * *", "37 1 * * *", "*/15 * * * *", "1-10/2 0 * * *",
                           "0,30 8-18 * * MON-FRI", "0 0 1 jan,Jul *", "0 0 * * sun", "0 0 * * 7", "0 0 * * 5-7",
                           "5/20 * * * *", "0 0 29 2 *", "0 12 13 * 5", "\t0\t1  * *\t*  ", "59 23 31 DEC SAT",
                           "0 3 * * *\n", "0 3 * * *\r\n", "\v0\f3 * * *", "0 1 * * 1/2", "0 1 * * 7/2",
                           "0 1 ? * 1", "0 1 1 * ?", "0 1 ?/2 * *",
                           "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly",
                           "@daily\n", " @hourly ", "@every 1h30m", "@every 90s", "@every 1.5m", "@every 500ms",
                           "@every\t1h", "@every 2562047h"}) {
    auto s = Parse(spec);
    EXPECT_TRUE(s) << spec << ": " << s.error().Text();
  }
}

TEST(Parse, RejectsMalformedExpressions) {
  struct Case {
    const char* spec;
    const char* reason;
  };
  for (const Case& c : {
           Case{"", "expected 5 fields, found 0"},
           Case{"30 2 * *", "expected 5 fields, found 4"},
           Case{"0 0 * * * *", "expected 5 fields, found 6"},
           Case{"60 * * * *", "minute: 60 is out of range 0-59"},
           Case{"* 24 * * *", "hour: 24 is out of range 0-23"},
           Case{"* * 0 * *", "day of month: 0 is out of range 1-31"},
           Case{"* * 32 * *", "day of month: 32 is out of range 1-31"},
           Case{"* * * 13 *", "month: 13 is out of range 1-12"},
           Case{"* * * * 8", "day of week: 8 is out of range 0-7"},
           Case{"-1 * * * *", "minute"},
           Case{"10-5 * * * *", "range 10-5 runs backwards"},
           Case{"*/0 * * * *", "step 0 is not positive"},
           Case{"*/x * * * *", "\"x\" is not a number"},
           Case{"1,,2 * * * *", "minute: empty list item"},
           Case{"* * * MON *", "\"MON\" is neither a number nor a name"},
           Case{"* * * * JAN", "\"JAN\" is neither a number nor a name"},
           Case{"* * * * FRIDAY", "neither a number nor a name"},
           // "?" belongs to the day fields only
           Case{"? * * * *", "minute: \"?\" is neither a number nor a name"},
           Case{"0 0 * ? *", "month: \"?\" is neither a number nor a name"},
           Case{"0 0 ?-3 * *", "day of month: \"?\" is neither a number nor a name"},
           Case{"1.5 * * * *", "not a number"},
           Case{"@reboot", "unknown descriptor \"@reboot\""},
           Case{"@DAILY", "unknown descriptor"},
           // What is not printable, or not UTF-8, is shown escaped.
           Case{"0\u00a03 * * * *", R"(minute: "0\u00a03" is not a number)"},
           Case{"0\xff * * * *", R"(minute: "0\xff" is not a number)"},
           Case{"0\xff * * * *", R"(invalid cron expression "0\xff * * * *")"},
           Case{"@daily 1", "@daily takes no argument"},
           Case{"@every", "@every takes one duration"},
           Case{"@every 1h 30m", "@every takes one duration"},
           Case{"@every 0s", "is not positive"},
           Case{"@every -5m", "is not positive"},
           Case{"@every 5", "missing unit in duration"},
           Case{"@every 5x", "unknown unit in duration"},
           Case{"@every 1..5s", "missing unit in duration"},
           // Durations past the nanosecond range, however many digits, are refused.
           Case{"@every 2562048h", "invalid duration"},
       }) {
    auto s = Parse(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.reason)) << c.spec;
    EXPECT_THAT(s.error().Text(), HasSubstr("invalid cron expression")) << c.spec;
  }
  // More digits than a long double holds.
  auto huge = Parse("@every 1" + std::string(5000, '0') + "h");
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().Text(), HasSubstr("invalid duration"));
}

struct NextCase {
  const char* spec;
  const char* after;     // UTC
  const char* expected;  // UTC, or nullptr for never
};

void ExpectNext(const NextCase& c) {
  auto s = Parse(c.spec);
  ASSERT_TRUE(s) << c.spec << ": " << s.error().Text();
  Time want = c.expected ? UTC(c.expected) : Time{};
  EXPECT_EQ(Show((*s)->Next(UTC(c.after))), Show(want)) << c.spec << " after " << c.after;
}

TEST(Next, CalendarRulesInUTC) {
  ScopedTimeZone tz("UTC");
  for (const NextCase& c : {
           // strictly after, also on an exact match
           NextCase{"0 0 * * *", "2024-01-01 00:00:00", "2024-01-02 00:00:00"},
           NextCase{"*/15 * * * *", "2024-01-01 10:07:30", "2024-01-01 10:15:00"},
           NextCase{"*/15 * * * *", "2024-01-01 10:59:59.9", "2024-01-01 11:00:00"},
           NextCase{"1-10/2 * * * *", "2024-01-01 10:03:00", "2024-01-01 10:05:00"},
           NextCase{"1-10/2 * * * *", "2024-01-01 10:09:00", "2024-01-01 11:01:00"},
           NextCase{"5/20 * * * *", "2024-01-01 10:46:00", "2024-01-01 11:05:00"},
           NextCase{"37 1 * * *", "2024-05-10 00:00:00", "2024-05-10 01:37:00"},
           NextCase{"37 1 * * *", "2024-05-10 01:37:00", "2024-05-11 01:37:00"},
           // month and year ends
           NextCase{"0 0 1 * *", "2024-01-31 12:00:00", "2024-02-01 00:00:00"},
           NextCase{"0 0 31 * *", "2024-04-15 00:00:00", "2024-05-31 00:00:00"},
           NextCase{"59 23 31 12 *", "2024-12-31 23:59:00", "2025-12-31 23:59:00"},
           NextCase{"0 0 1 jan *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
           NextCase{"@yearly", "2024-06-01 00:00:00", "2025-01-01 00:00:00"},
           NextCase{"@monthly", "2024-02-29 23:59:00", "2024-03-01 00:00:00"},
           // leap years, 2100 is none
           NextCase{"0 0 29 2 *", "2023-01-01 00:00:00", "2024-02-29 00:00:00"},
           NextCase{"0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
           NextCase{"0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00"},
           NextCase{"0 0 30 2 *", "2024-01-01 00:00:00", nullptr},
           // day of week; 7 and names are Sunday too
           NextCase{"30 9 * * MON-FRI", "2024-06-01 10:00:00", "2024-06-03 09:30:00"},
           NextCase{"0 0 * * 7", "2024-06-01 12:00:00", "2024-06-02 00:00:00"},
           NextCase{"0 0 * * Sun", "2024-06-01 12:00:00", "2024-06-02 00:00:00"},
           NextCase{"0 0 * * 5-7", "2024-06-03 00:00:00", "2024-06-07 00:00:00"},
           NextCase{"@weekly", "2024-06-03 00:00:00", "2024-06-09 00:00:00"},
           // an open end of the day of week stops at Saturday; 7 is Sunday only as written
           NextCase{"0 1 * * 1/2", "2024-06-01 12:00:00", "2024-06-03 01:00:00"},
           NextCase{"0 1 * * 1/2", "2024-06-03 01:00:00", "2024-06-05 01:00:00"},
           NextCase{"0 1 * * 1/2", "2024-06-05 01:00:00", "2024-06-07 01:00:00"},
           NextCase{"0 1 * * 1/2", "2024-06-07 01:00:00", "2024-06-10 01:00:00"},
           NextCase{"0 1 * * mon/2", "2024-06-07 01:00:00", "2024-06-10 01:00:00"},
           NextCase{"0 1 * * 1/1", "2024-06-08 01:00:00", "2024-06-10 01:00:00"},
           NextCase{"0 1 * * */2", "2024-06-08 01:00:00", "2024-06-09 01:00:00"},
           NextCase{"0 1 * * 5/2", "2024-06-07 01:00:00", "2024-06-14 01:00:00"},
           NextCase{"0 1 * * 7/2", "2024-06-03 00:00:00", "2024-06-09 01:00:00"},
           NextCase{"0 1 * * 5-7/2", "2024-06-07 01:00:00", "2024-06-09 01:00:00"},
           NextCase{"0 1 * * 1-7/2", "2024-06-07 01:00:00", "2024-06-09 01:00:00"},
           // open ends and steps of the other fields stop at their last value
           NextCase{"*/7 * * * *", "2024-01-01 10:56:00", "2024-01-01 11:00:00"},
           NextCase{"58/5 * * * *", "2024-01-01 10:58:00", "2024-01-01 11:58:00"},
           NextCase{"0 */7 * * *", "2024-01-01 21:00:00", "2024-01-02 00:00:00"},
           NextCase{"0 20/3 * * *", "2024-01-01 23:00:00", "2024-01-02 20:00:00"},
           NextCase{"0 0 */10 * *", "2024-01-21 00:00:00", "2024-01-31 00:00:00"},
           NextCase{"0 0 */10 * *", "2024-01-31 00:00:00", "2024-02-01 00:00:00"},
           NextCase{"0 0 30/2 * *", "2024-01-30 00:00:00", "2024-03-30 00:00:00"},
           NextCase{"0 0 1 */5 *", "2024-06-01 00:00:00", "2024-11-01 00:00:00"},
           NextCase{"0 0 1 11/5 *", "2024-11-01 00:00:00", "2025-11-01 00:00:00"},
           NextCase{"0 0 1 dec/1 *", "2024-12-01 00:00:00", "2025-12-01 00:00:00"},
           // @every counts from the whole second before
           NextCase{"@every 90s", "2024-01-01 10:00:00.5", "2024-01-01 10:01:30"},
           NextCase{"@every 1.5s", "2024-01-01 10:00:00", "2024-01-01 10:00:01"},
           NextCase{"@every 100ms", "2024-01-01 10:00:00", "2024-01-01 10:00:01"},
           NextCase{"@hourly", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
           // a next run past the clock's range is none, not a wrapped-round time
           NextCase{"@every 2562047h", "1970-01-01 00:00:00", "2262-04-11 23:00:00"},
           NextCase{"@every 2562047h", "2024-01-01 00:00:00", nullptr},
           NextCase{"@every 1s", "2262-04-11 23:47:15.5", "2262-04-11 23:47:16"},
           NextCase{"@every 1s", "2262-04-11 23:47:16", nullptr},
           // a trailing line end is white space, not part of the last field
           NextCase{"0 3 * * *\n", "2024-01-01 00:00:00", "2024-01-01 03:00:00"},
       }) {
    ExpectNext(c);
  }
}

// How the two day fields combine, as the texts' writers meant them: a field
// whose list holds "*" or "?" (without a step above 1) leaves the day to the
// other field; two restricting fields match on either. October 2024 begins on
// a Tuesday; its Fridays are the 4th, 11th, 18th and 25th.
TEST(Next, DayFieldsCombine) {
  ScopedTimeZone tz("UTC");
  for (const NextCase& c : {
           // "?" is "*": Mondays only
           NextCase{"0 1 ? * 1", "2024-10-01 00:00:00", "2024-10-07 01:00:00"},
           NextCase{"0 1 ? * 1", "2024-10-07 01:00:00", "2024-10-14 01:00:00"},
           NextCase{"0 1 15 * ?", "2024-10-01 00:00:00", "2024-10-15 01:00:00"},
           NextCase{"0 1 ? * ?", "2024-10-01 01:00:00", "2024-10-02 01:00:00"},
           NextCase{"0 1 ?/1 * 1", "2024-10-01 00:00:00", "2024-10-07 01:00:00"},
           // both restrict: every odd day, or any Friday
           NextCase{"0 12 */2 * 5", "2024-10-01 12:00:00", "2024-10-03 12:00:00"},
           NextCase{"0 12 */2 * 5", "2024-10-03 12:00:00", "2024-10-04 12:00:00"},
           NextCase{"0 12 */2 * 5", "2024-10-04 12:00:00", "2024-10-05 12:00:00"},
           NextCase{"0 12 ?/2 * 5", "2024-10-03 12:00:00", "2024-10-04 12:00:00"},
           NextCase{"0 12 13 * 5", "2024-10-05 00:00:00", "2024-10-11 12:00:00"},
           NextCase{"0 12 13 * 5", "2024-10-11 12:00:00", "2024-10-13 12:00:00"},
           NextCase{"0 12 1-31 * 5", "2024-10-01 12:00:00", "2024-10-02 12:00:00"},
           // a "*" anywhere in the list leaves the day to the other field
           NextCase{"0 12 1,* * 5", "2024-10-01 00:00:00", "2024-10-04 12:00:00"},
           NextCase{"0 12 1,* * 5", "2024-10-04 12:00:00", "2024-10-11 12:00:00"},
           NextCase{"0 12 13 * 1,*", "2024-10-05 00:00:00", "2024-10-13 12:00:00"},
           NextCase{"0 12 */1 * 5", "2024-10-01 00:00:00", "2024-10-04 12:00:00"},
           NextCase{"0 12 13 * *", "2024-10-05 00:00:00", "2024-10-13 12:00:00"},
           NextCase{"0 12 * * 5", "2024-10-11 12:00:00", "2024-10-18 12:00:00"},
           NextCase{"0 12 * * */2", "2024-10-01 12:00:00", "2024-10-03 12:00:00"},
       }) {
    ExpectNext(c);
  }
}

// Europe/Berlin in 2024: on 31 March local time jumps from 02:00 to 03:00 (01:00 UTC);
// on 27 October it goes back from 03:00 to 02:00 (01:00 UTC), so 02:xx happens twice.
TEST(Next, DaylightSavingChangesInBerlin) {
  ScopedTimeZone tz("Europe/Berlin");
  for (const NextCase& c : {
           // the skipped 02:30 runs at 03:00 local, once, and 02:30 again the next day
           NextCase{"30 2 * * *", "2024-03-30 01:30:00", "2024-03-31 01:00:00"},
           NextCase{"30 2 * * *", "2024-03-31 01:00:00", "2024-04-01 00:30:00"},
           NextCase{"*/15 * * * *", "2024-03-31 00:50:00", "2024-03-31 01:00:00"},
           NextCase{"*/15 * * * *", "2024-03-31 01:00:00", "2024-03-31 01:15:00"},
           NextCase{"0 3 * * *", "2024-03-30 23:00:00", "2024-03-31 01:00:00"},
           NextCase{"0 1 * * *", "2024-03-30 23:00:00", "2024-03-31 00:00:00"},
           // the repeated 02:30 runs once, at its first occurrence
           NextCase{"30 2 * * *", "2024-10-26 12:00:00", "2024-10-27 00:30:00"},
           NextCase{"30 2 * * *", "2024-10-27 00:30:00", "2024-10-28 01:30:00"},
           // started during the second 02:xx, the job still runs in it
           NextCase{"30 2 * * *", "2024-10-27 01:10:00", "2024-10-27 01:30:00"},
           // wall-clock minutes do not repeat: after 02:30 (first) comes 03:00
           NextCase{"*/30 * * * *", "2024-10-27 00:30:00", "2024-10-27 02:00:00"},
           NextCase{"0 3 * * *", "2024-10-26 12:00:00", "2024-10-27 02:00:00"},
           // the daily default keeps its local time on both sides of a change
           NextCase{"37 1 * * *", "2024-03-30 12:00:00", "2024-03-31 00:37:00"},
           NextCase{"37 1 * * *", "2024-03-31 00:37:00", "2024-03-31 23:37:00"},
           NextCase{"37 1 * * *", "2024-10-26 12:00:00", "2024-10-26 23:37:00"},
           NextCase{"37 1 * * *", "2024-10-26 23:37:00", "2024-10-28 00:37:00"},
           // @every ignores the wall clock
           NextCase{"@every 30m", "2024-10-27 00:45:00", "2024-10-27 01:15:00"},
       }) {
    ExpectNext(c);
  }
}

}  // namespace
}  // namespace orvane::cron
