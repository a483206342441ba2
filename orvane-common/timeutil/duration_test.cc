/*
 * Table tests for ParseDuration. A valid table gives expected nanosecond counts, including both
 * int64 limits. An invalid table covers missing and unknown units, stray spaces, signs and
 * overflow. A further check confirms that error text never contains the input.
 */
#include "orvane-common/timeutil/duration.h"

#include <ostream>

#include <gtest/gtest.h>

namespace orvane::timeutil {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct DurationCase {
  std::string text;
  bool ok;
  nanoseconds want;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const DurationCase& c) {
  // Newline and tab are written as \n and \t so a printed case stays on one line.
  for (char ch : c.text) {
    if (ch == '\n' || ch == '\t') {
      os << (ch == '\n' ? "\\n" : "\\t");
    } else {
      os << ch;
    }
  }
  return os;
}


class DurationTable : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTable, ParsesLikeTheDocumentedSyntax) {
  const auto& c = GetParam();
  auto d = ParseDuration(c.text);
  // The parser's message is added only on failure, with the text in quotes so spaces show.
  ASSERT_EQ(static_cast<bool>(d), c.ok) << "\"" << c.text << "\" " << (d ? "" : d.error().Text());
  if (c.ok) {
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// The two boundary rows give INT64_MAX and, with the sign, INT64_MIN. "1.0000000009s" shows that
// fraction digits past nanoseconds are dropped.
INSTANTIATE_TEST_SUITE_P(
    Valid, DurationTable,
    ::testing::Values(DurationCase{"0", true, 0ns}, DurationCase{"-0", true, 0ns}, DurationCase{"+0", true, 0ns},
                      DurationCase{"90s", true, 90s}, DurationCase{"1m30s", true, 90s},
                      DurationCase{"2m", true, 120s}, DurationCase{"1h", true, 1h},
                      DurationCase{"1.5h", true, 90min}, DurationCase{".5s", true, 500ms},
                      DurationCase{"5.s", true, 5s}, DurationCase{"-2ms", true, -2ms},
                      DurationCase{"+3us", true, 3us}, DurationCase{"3\u00b5s", true, 3us},
                      DurationCase{"3\u03bcs", true, 3us}, DurationCase{"7ns", true, 7ns},
                      DurationCase{"1h2m3s4ms5us6ns", true, 1h + 2min + 3s + 4ms + 5us + 6ns},
                      DurationCase{"0.000000001s", true, 1ns}, DurationCase{"1.0000000009s", true, 1s},
                      DurationCase{"2562047h47m16.854775807s", true, nanoseconds(INT64_MAX)},
                      DurationCase{"-2562047h47m16.854775808s", true, nanoseconds(INT64_MIN)}));

// "120" fails for lack of a unit, since only "0" may stand alone. The unsigned "...808s" row is
// one past INT64_MAX. "-...808s1ns" fails because the negative total passes 2^63.
INSTANTIATE_TEST_SUITE_P(
    Invalid, DurationTable,
    ::testing::Values(DurationCase{"", false, {}}, DurationCase{"-", false, {}}, DurationCase{"120", false, {}},
                      DurationCase{"s", false, {}}, DurationCase{".s", false, {}}, DurationCase{"1d", false, {}},
                      DurationCase{"1 s", false, {}}, DurationCase{"1s ", false, {}}, DurationCase{"1sm", false, {}},
                      DurationCase{"abc", false, {}}, DurationCase{"--1s", false, {}},
                      DurationCase{"2562047h47m16.854775808s", false, {}},
                      DurationCase{"9223372036854775808ns", false, {}}, DurationCase{"99999999999999999999h", false, {}},
                      // Two parts of 2^63 each once summed to exactly 2^64, read as 0.
                      DurationCase{"9223372036854775808ns9223372036854775808ns", false, {}},
                      DurationCase{"-9223372036854775808ns9223372036854775808ns", false, {}},
                      DurationCase{"-2562047h47m16.854775808s1ns", false, {}}));

TEST(ParseDuration, ErrorsNeverRepeatTheText) {
  for (std::string text : {"s3cr3t", "12 parsecs", "120"}) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d);
    // Each input is searched for in the message; "120" also covers the missing-unit message.
    EXPECT_EQ(d.error().Text().find(text), std::string::npos) << d.error().Text();
  }
}

}  // namespace
}  // namespace orvane::timeutil
