/*
 * Tests text decoding, printability and both quoting formats against tables. The parameterized
 * table pairs each code point or invalid byte sequence with its expected decode, printability and
 * Go-style quoting. Two plain tests run whole strings through Quote, AppendQuoted and
 * AppendJSONString, covering how invalid bytes and characters that need no escape come out.
 */
#include "orvane-common/text/text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

// One code point (or a byte sequence that is none), whether it is printable, and
// how Quote shows it. A printable code point stands as it is.
struct PrintCase {
  const char* name;
  std::string bytes;
  // When set, the bytes must decode as one valid sequence that covers all of them.
  std::optional<char32_t> codePoint;  // none: the bytes are not valid UTF-8
  // Checked only when codePoint is set, since IsPrint takes a code point rather than bytes.
  bool printable;
  std::string quoted;
};

class PrintableRule : public ::testing::TestWithParam<PrintCase> {};

// Each row checks DecodeRune on the first sequence, IsPrint for valid rows, and Quote over all the
// bytes. For invalid rows every byte is shown as \xhh, so a three-byte encoded surrogate quotes as
// three escapes.
TEST_P(PrintableRule, DecidesWhatQuotingShowsAsItIs) {
  const PrintCase& c = GetParam();
  const Rune first = DecodeRune(c.bytes);
  if (c.codePoint) {
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(first.value, *c.codePoint);
    EXPECT_EQ(first.size, c.bytes.size());
    EXPECT_EQ(IsPrint(*c.codePoint), c.printable);
  } else {
    EXPECT_FALSE(first.valid);
    EXPECT_EQ(first.value, kRuneError);
    // Size 1 is what lets AppendEscaped resume at the very next byte, so a sequence with a bad
    // byte in the middle can still yield valid sequences after it.
    EXPECT_EQ(first.size, 1u) << "an invalid sequence is passed one byte at a time";
  }
  EXPECT_EQ(Quote(c.bytes), c.quoted);
}

// Rows cover the edges of ASCII and the C1 controls, non-ASCII spaces and format characters, a
// combining mark, private use, the last code point, and each kind of invalid sequence; the name
// field becomes the test name. The Nul row builds its string with a length because a string built
// from the literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Text, PrintableRule,
    ::testing::Values(
        PrintCase{"Nul", std::string(1, '\0'), U'\0', false, R"("\x00")"},
        PrintCase{"Bell", "\a", U'\a', false, R"("\a")"},
        PrintCase{"Escape", "\x1b", U'\x1b', false, R"("\x1b")"},
        PrintCase{"UnitSeparator", "\x1f", U'\x1f', false, R"("\x1f")"},
        PrintCase{"Space", " ", U' ', true, R"(" ")"},
        PrintCase{"Tilde", "~", U'~', true, R"("~")"},
        PrintCase{"Delete", "\x7f", U'\x7f', false, R"("\x7f")"},
        PrintCase{"FirstC1Control", "\u0080", U'\u0080', false, R"("\u0080")"},
        PrintCase{"NextLine", "\u0085", U'\u0085', false, R"("\u0085")"},
        PrintCase{"LastC1Control", "\u009f", U'\u009f', false, R"("\u009f")"},
        PrintCase{"NoBreakSpace", "\u00a0", U'\u00a0', false, R"("\u00a0")"},
        PrintCase{"InvertedExclamation", "\u00a1", U'\u00a1', true, "\"\u00a1\""},
        PrintCase{"SoftHyphen", "\u00ad", U'\u00ad', false, R"("\u00ad")"},
        PrintCase{"LatinSmallEAcute", "\u00e9", U'\u00e9', true, "\"\u00e9\""},
        PrintCase{"CombiningAcute", "\u0301", U'\u0301', true, "\"\u0301\""},
        PrintCase{"ZeroWidthSpace", "\u200b", U'\u200b', false, R"("\u200b")"},
        PrintCase{"LineSeparator", "\u2028", U'\u2028', false, R"("\u2028")"},
        PrintCase{"ParagraphSeparator", "\u2029", U'\u2029', false, R"("\u2029")"},
        PrintCase{"RightToLeftOverride", "\u202e", U'\u202e', false, R"("\u202e")"},
        PrintCase{"IdeographicSpace", "\u3000", U'\u3000', false, R"("\u3000")"},
        PrintCase{"CjkIdeograph", "\u4e16", U'\u4e16', true, "\"\u4e16\""},
        PrintCase{"PrivateUse", "\ue000", U'\ue000', false, R"("\ue000")"},
        PrintCase{"ByteOrderMark", "\ufeff", U'\ufeff', false, R"("\ufeff")"},
        PrintCase{"ReplacementCharacter", "\ufffd", U'\ufffd', true, "\"\ufffd\""},
        PrintCase{"Emoji", "\U0001f600", U'\U0001f600', true, "\"\U0001f600\""},
        PrintCase{"Unassigned", "\xcd\xb8", U'\x378', false, R"("\u0378")"},
        PrintCase{"UnassignedLastCodePoint", "\xf4\x8f\xbf\xbf", U'\x10ffff', false, R"("\U0010ffff")"},
        PrintCase{"SupplementaryPrivateUse", "\U000f0000", U'\U000f0000', false, R"("\U000f0000")"},
        PrintCase{"EncodedHighSurrogate", "\xed\xa0\x80", std::nullopt, false, R"("\xed\xa0\x80")"},
        PrintCase{"EncodedLowSurrogate", "\xed\xbf\xbf", std::nullopt, false, R"("\xed\xbf\xbf")"},
        PrintCase{"StrayContinuationByte", "\x80", std::nullopt, false, R"("\x80")"},
        PrintCase{"ByteNeverInUtf8", "\xff", std::nullopt, false, R"("\xff")"},
        PrintCase{"OverlongSlash", "\xc0\xaf", std::nullopt, false, R"("\xc0\xaf")"},
        PrintCase{"OverlongThreeBytes", "\xe0\x80\xaf", std::nullopt, false, R"("\xe0\x80\xaf")"},
        PrintCase{"Truncated", "\xe4\xb8", std::nullopt, false, R"("\xe4\xb8")"},
        PrintCase{"PastLastCodePoint", "\xf4\x90\x80\x80", std::nullopt, false, R"("\xf4\x90\x80\x80")"}),
    [](const ::testing::TestParamInfo<PrintCase>& row) { return std::string(row.param.name); });

// Each case also goes through AppendQuoted onto "args=", which checks that appending keeps what
// the string already holds.
TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           // The "ok\xff\xfe" "ok" literal is split to keep the escapes apart from the text after
           // them. Each invalid byte becomes its own \x escape, and U+E0001 is quoted with eight
           // hex digits while the emoji stays as it is.
           Case{"plain", R"("plain")"},
           Case{"", R"("")"},
           Case{"a\"b\\c", R"("a\"b\\c")"},
           Case{"\t\r\n\a\b\f\v", R"("\t\r\n\a\b\f\v")"},
           Case{std::string("\x01\x7f", 2), R"("\x01\x7f")"},
           Case{"h\u00e9 \u4e16", "\"h\u00e9 \u4e16\""},
           Case{"nb\u00a0sp\u00adx", R"("nb\u00a0sp\u00adx")"},
           Case{"ok\xff\xfe" "ok", R"("ok\xff\xfeok")"},
           Case{"\U0001f600\U000e0001", "\"\U0001f600\\U000e0001\""},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
    std::string appended = "args=";
    AppendQuoted(appended, c.in);
    EXPECT_EQ(appended, "args=" + c.want);
  }
}

// Unlike Quote, DEL and every valid code point, printable or not, pass through unchanged. Only
// controls below 0x20, '"', '\\', '<', '>', '&' and U+2028/U+2029 are escaped.
TEST(AppendJSONString, EscapesLikeGoEncodingJson) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")"},
           Case{"a\"b\\c", R"("a\"b\\c")"},
           Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           Case{std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           Case{"<a>&b", R"("\u003ca\u003e\u0026b")"},
           Case{"\u2028\u2029", R"("\u2028\u2029")"},
           // JSON shows every valid code point as it is, printable or not.
           Case{"\u00a0\u00ad\u200b\ufeff\U0001f600", "\"\u00a0\u00ad\u200b\ufeff\U0001f600\""},
           Case{"a\xff" "b\xe4\xb8", R"("a\ufffdb\ufffd\ufffd")"},
           Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
       }) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace orvane::text
