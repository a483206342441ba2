// Text as logs, error messages and JSON documents show it: UTF-8 decoding, which
// code points are printable, and double-quoted literals with backslash escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::text {

// U+FFFD REPLACEMENT CHARACTER, the value of an invalid sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 sequence read from the front of a text.
struct Rune {
  char32_t value = kRuneError;  // the code point; kRuneError when not valid
  size_t size = 1;              // bytes it takes: an invalid sequence takes one
  bool valid = false;
};

// Reads the sequence at the front of non-empty `s`. A stray or truncated byte, an
// overlong form, a surrogate or a value past U+10FFFF reads as one invalid byte.
[[nodiscard]] Rune DecodeRune(std::string_view s);

// A letter, mark, number, punctuation, symbol or U+0020 (Unicode 15.0.0): what a
// quoted text shows as it is. Controls, format characters (U+00AD, U+200B, U+FEFF,
// bidirectional overrides), spaces other than U+0020 (U+00A0, U+2028), private use
// and unassigned code points are not printable.
[[nodiscard]] bool IsPrint(char32_t r);

// Appends `s` in double quotes the way Go's strconv.Quote writes it: '"' and '\'
// behind a backslash, \a \b \f \n \r \t \v, other ASCII controls and each invalid
// byte as \xhh, other unprintable code points as \uhhhh or \Uhhhhhhhh.
void AppendQuoted(std::string& out, std::string_view s);
[[nodiscard]] std::string Quote(std::string_view s);

// Appends `s` as a JSON string the way Go's encoding/json writes one: '"' and '\'
// behind a backslash, \b \f \n \r \t, other controls and '<', '>', '&' as \u00hh
// (so the text can stand in HTML), U+2028 and U+2029 escaped, and each invalid
// byte replaced by \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace orvane::text
