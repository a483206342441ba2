/*
 * Checks the text logger piece by piece: level names and parsing up to the limits of an int,
 * durations, quoting, whole lines with fixed and per-record attributes, time text in two zones,
 * and the logger without a handler. A writer that keeps everything in a string lets whole lines be
 * matched exactly.
 */
#include "orvane-common/slog/slog.h"

#include <climits>
#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::slog {
namespace {

using namespace std::chrono_literals;

// Keeps every write in `text` and always succeeds, so a test sees the exact bytes the handler
// wrote.
struct CaptureWriter : sys::Writer {
  std::string text;
  errs::Status Write(std::string_view d) override {
    text.append(d);
    return {};
  }
};

// Other levels print as the named level below them plus an offset, or as DEBUG with a negative
// offset below DEBUG: -8 is DEBUG-4, 10 is ERROR+2.
TEST(Level, NamesAndGrammar) {
  struct Case { Level l; const char* s; };
  for (auto c : {Case{-8, "DEBUG-4"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {0, "INFO"}, {3, "INFO+3"},
                 {4, "WARN"}, {5, "WARN+1"}, {8, "ERROR"}, {10, "ERROR+2"}}) {
    EXPECT_EQ(LevelString(c.l), c.s);
  }
  struct Parse { const char* in; int want; };
  // The offset is added to the named level and the sum must fit an int: debug-2147483644 is
  // exactly INT_MIN and error+2147483639 exactly INT_MAX.
  for (auto p : {Parse{"debug", -4}, {"Info", 0}, {"warn+1", 5}, {"DEBUG-4", -8}, {"error", 8},
                 {"debug-2147483644", INT_MIN}, {"error+2147483639", INT_MAX}}) {
    auto r = ParseLevel(p.in);
    ASSERT_TRUE(r) << p.in;
    EXPECT_EQ(*r, p.want) << p.in;
  }
  // An offset past an int, or one that carries the level past it, is no offset.
  for (const char* bad : {"", "verbose", "warn+", "info+x", "+1", "debug-1.5", "info+2147483648",
                          "error+2147483640", "Error+2147483647", "debug-2147483645", "debug-2147483648"}) {
    // Each fails: an unknown or empty name, a sign without digits, a fraction, an offset that
    // itself overflows, or a sum one past INT_MAX or one below INT_MIN.
    EXPECT_FALSE(ParseLevel(bad)) << bad;
  }
}

TEST(Duration, CompactNotation) {
  struct Case { Duration d; const char* want; };
  // Minutes and hours keep the smaller units (1h is 1h0m0s); under a second a single unit takes a
  // fraction (1500us is 1.5ms).
  for (auto c : {Case{0ns, "0s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {123s, "2m3s"}, {1h, "1h0m0s"},
                 {90s, "1m30s"}, {1500us, "1.5ms"}, {7ns, "7ns"}, {-2s, "-2s"}, {2us, "2\u00b5s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Line, QuotingRules) {
  struct Case { const char* in; const char* want; };
  // A lone backslash and printable non-ASCII text stay bare; invalid bytes and invisible,
  // formatting or private-use code points are quoted and escaped.
  for (auto c : {Case{"plain", "plain"}, {"", "\"\""}, {"two words", "\"two words\""},
                 {"a=b", "\"a=b\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"back\\slash", "back\\slash"},
                 {"tab\there", "\"tab\\there\""}, {"nl\n", "\"nl\\n\""}, {"caf\u00e9", "caf\u00e9"},
                 {"nb\u00a0sp", "\"nb\\u00a0sp\""}, {"bad\xff", "\"bad\\xff\""}, {"bell\x07", "\"bell\\a\""},
                 {"esc\x1b", "\"esc\\x1b\""}, {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
                 {"rtl\u202eoverride", "\"rtl\\u202eoverride\""}, {"pua\ue000", "\"pua\\ue000\""},
                 {"astral\U000f0000", "\"astral\\U000f0000\""}, {"\U0001f600", "\U0001f600"},
                 // U+FFFD is printable, but looks like a decoding loss, so it is quoted.
                 {"lost\ufffd", "\"lost\ufffd\""}}) {
    std::string out;
    AppendQuotedIfNeeded(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Line, FormatWithFixedAndOwnAttributes) {
  // FormatTime uses the local zone; tzset applies the new TZ in this process.
  setenv("TZ", "UTC", 1);
  tzset();
  auto w = std::make_shared<CaptureWriter>();
  // Fixed attributes print first, then each later With's, then the record's own; the Trace record
  // is below kDebug, so exactly two lines appear.
  Logger l = NewTextLogger(w, kDebug).With({{"statusCode", 200}});
  l.With({{"contentLength", 5120}}).Debug("got HTTP response", {{"contentType", "application/json"}});
  l.Log(kTrace, "hidden");
  l.Error("failed", {{"error", errs::Error::New("boom: it broke")}, {"duration", 1500ms}});
  EXPECT_THAT(
      w->text,
      ::testing::MatchesRegex(
          R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z level=DEBUG msg="got HTTP response" statusCode=200 contentLength=5120 contentType=application/json
time=[^ ]+ level=ERROR msg=failed statusCode=200 error="boom: it broke" duration=1\.5s
)"));
}

TEST(Line, TimeKeepsZoneOffsetAndTruncatesMillis) {
  // CET-1 is one hour east of UTC, so the instant prints an hour later with +01:00; .589999 is cut
  // to .589, not rounded.
  setenv("TZ", "CET-1", 1);
  tzset();
  Time t = Time{} + 1741940813s + 589999us;  // 2025-03-14T08:26:53.589999Z
  EXPECT_EQ(FormatTime(t), "2025-03-14T09:26:53.589+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2025-03-14T08:26:53.589Z");
}

TEST(Logger, DiscardLoggerWritesNothing) {
  // Without a handler, With and Error write nothing and Enabled is false.
  Logger none;
  none.With({{"a", 1}}).Error("x");
  EXPECT_FALSE(none.Enabled(kError));
}

}  // namespace
}  // namespace orvane::slog
