/*
 * Checks Stage's names, host prefixes and both parsers through tables, and checks CronExpression's
 * hour and day-of-week readers through a parameterized table. Each parser row starts from a known
 * stage, so the rows can show that a rejected or ignored input keeps the value. A death test pins
 * the abort message for values outside 0 to 3. A last test runs the scheduler's parser beside the
 * readers so both agree on which texts have five fields.
 */
#include "internal/pkg/config/stage.h"

#include <ostream>

#include <gtest/gtest.h>

#include "orvane-common/cron/schedule.h"

namespace tarn::config {
namespace {

// MarshalText and MarshalJSON must carry exactly String()'s name, so one row per stage checks all
// four outputs.
TEST(Stage, NamesAndHostPrefixes) {
  struct Row {
    Stage s;
    const char* name;
    const char* prefix;
  } rows[] = {{kStageUnset, "", "?"},
              {kProduction, "production", ""},
              {kDevelopment, "development", "dev."},
              {kExperimental, "experimental", "experimental."}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.s.String(), r.name);
    EXPECT_EQ(r.s.HostPrefix(), r.prefix);
    EXPECT_EQ(r.s.MarshalText().value(), r.name);
    EXPECT_EQ(r.s.MarshalJSON().value(), std::string("\"") + r.name + "\"");
  }
}

TEST(StageDeathTest, ValueOutsideTheRangeIsFatal) {
  // EXPECT_DEATH matches the pattern against the dying child's standard error, which is where Info
  // writes before aborting.
  EXPECT_DEATH((void)Stage(4).String(), "invalid stage value: 4");
  EXPECT_DEATH((void)Stage(-1).HostPrefix(), "invalid stage value: -1");
}

TEST(Stage, UnmarshalTextIgnoresCaseAndRejectsOtherNames) {
  struct Row {
    const char* text;
    int want;  // -1: error
  } rows[] = {{"EXPERIMENTAL", 3}, {"Development", 2}, {"production", 1}, {"", -1},
              {"prod", -1},        {" production", -1}};
  for (const auto& r : rows) {
    // Development is the start because no failing row names it, so an unchanged value shows that
    // the rejected text was not taken.
    Stage s = kDevelopment;
    auto st = s.UnmarshalText(r.text);
    if (r.want < 0) {
      ASSERT_FALSE(st) << r.text;
      // The error text carries the raw input, including the leading space of " production".
      EXPECT_EQ(st.error().Text(), std::string("unknown stage: ") + r.text);
      EXPECT_EQ(s, kDevelopment);
    } else {
      ASSERT_TRUE(st) << r.text;
      EXPECT_EQ(s.value(), r.want);
    }
  }
}

TEST(Stage, UnmarshalJSONIsExactAndQuietAboutUnknownNames) {
  struct Row {
    const char* json;
    bool ok;
    int want;  // value after, starting from production
  } rows[] = {{R"("experimental")", true, 3}, {R"("EXPERIMENTAL")", true, 1}, {R"("nonsense")", true, 1},
              {"null", true, 1},              {"3", false, 1},              {"true", false, 1},
              {"[]", false, 1},               {"{}", false, 1},             {"\"dev", false, 1}};
  for (const auto& r : rows) {
    Stage s = kProduction;
    auto st = s.UnmarshalJSON(r.json);
    EXPECT_EQ(static_cast<bool>(st), r.ok) << r.json;
    EXPECT_EQ(s.value(), r.want) << r.json;
  }
  Stage s;
  // Starting from the unset stage, the error names the JSON kind "number".
  auto st = s.UnmarshalJSON("3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into a value of type Stage");
}

struct CronCase {
  std::string expr;
  // hour is checked only when this is empty; otherwise only the error text is compared.
  std::string hourErr;  // empty: ok
  int64_t hour;
  // Empty means the day-of-week reader must succeed with dow; otherwise its error text must equal
  // this.
  std::string dowErr;
  std::string dow;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const CronCase& c) {
  // Only newline and tab are escaped; carriage return, vertical tab and form feed are written as
  // they are.
  for (char ch : c.expr) {
    if (ch == '\n' || ch == '\t') {
      os << (ch == '\n' ? "\\n" : "\\t");
    } else {
      os << ch;
    }
  }
  return os;
}


class CronTable : public ::testing::TestWithParam<CronCase> {};

TEST_P(CronTable, HourAndDayOfWeek) {
  const auto& c = GetParam();
  CronExpression e(c.expr);
  auto h = e.Hour();
  if (c.hourErr.empty()) {
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(*h, c.hour);
  } else {
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.hourErr);
  }
  auto d = e.DayOfWeek();
  if (c.dowErr.empty()) {
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, c.dow);
  } else {
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.dowErr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CronTable,
    ::testing::Values(
        CronCase{"30 2 * * 1", "", 2, "", "1"}, CronCase{"30\t2\t*\t*\t1", "", 2, "", "1"},
        CronCase{"  0 23 * * MON-FRI extra fields  ", "", 23, "", "MON-FRI"}, CronCase{"0 +5 * * *", "", 5, "", "*"},
        CronCase{"0 0 * * 1-5", "", 0, "", "1-5"}, CronCase{"0 3 * * *\n", "", 3, "", "*"},
        CronCase{"\r\n30\v2\f*\r*\n1/2\t", "", 2, "", "1/2"},
        CronCase{"30 24 * * 1", "invalid hour in cron expression: \"30 24 * * 1\"", 0, "", "1"},
        CronCase{"30 -1 * * 1", "invalid hour in cron expression: \"30 -1 * * 1\"", 0, "", "1"},
        CronCase{"30 * * * 1", "strconv.ParseInt: parsing \"*\": invalid syntax", 0, "", "1"},
        CronCase{"1 99999999999999999999 * * 1", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range",
                 0, "", "1"},
        CronCase{"30 2 * *", "invalid cron expression: \"30 2 * *\"", 0, "invalid cron expression: \"30 2 * *\"", ""},
        CronCase{"", "invalid cron expression: \"\"", 0, "invalid cron expression: \"\"", ""},
        CronCase{"a\"b\\ \n", "invalid cron expression: \"a\\\"b\\\\ \\n\"", 0,
                 "invalid cron expression: \"a\\\"b\\\\ \\n\"", ""},
        // A no-break space separates no fields, and the message shows it escaped.
        CronCase{"30 2\u00a0* * 1", R"(invalid cron expression: "30 2\u00a0* * 1")", 0,
                 R"(invalid cron expression: "30 2\u00a0* * 1")", ""}));

// The scheduler and these readers split a text into the same fields: what one takes
// as five fields the other does too.
TEST(CronExpression, AgreesWithTheSchedulerOnFields) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Only success or failure is compared here, not the values read.
  for (const Case& c : {
           Case{"0 3 * * *", true},
           Case{"0 3 * * *\n", true},
           Case{"\t0 3 * * *\r\n", true},
           Case{"0\v3\f* * 1", true},
           Case{"0 3 * *\n", false},
           Case{"0 3\u00a0* * *", false},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(static_cast<bool>(orvane::cron::Parse(c.text)), c.valid);
    EXPECT_EQ(static_cast<bool>(CronExpression(c.text).Hour()), c.valid);
    EXPECT_EQ(static_cast<bool>(CronExpression(c.text).DayOfWeek()), c.valid);
  }
}

}  // namespace
}  // namespace tarn::config
