/*
 * Decodes UTF-8 one sequence at a time, classifies code points against a generated table of
 * printable ranges, and writes strings as Go-style or JSON-style quoted literals. Both writers
 * share AppendEscaped, which walks the text with DecodeRune, copies unescaped runs whole and hands
 * each selected sequence to a per-format escaper. The two escapers share the short backslash
 * forms.
 */
#include "orvane-common/text/text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace orvane::text {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "orvane-common/text/printable_ranges.inc"
};

constexpr bool AscendingAndApart() {
  for (size_t i = 0; i < std::size(kPrintable); ++i) {
    if (kPrintable[i].lo > kPrintable[i].hi) return false;
    // Ranges that overlap or merely touch fail. For example, a range ending at 0x7E followed by
    // one starting at 0x7F fails, since 0x7E + 1 >= 0x7F.
    if (i > 0 && kPrintable[i - 1].hi + 1 >= kPrintable[i].lo) return false;
  }
  return true;
}
// A binary search over the table is only right when the generator kept it sorted.
static_assert(AscendingAndApart());

void AppendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Writes exactly `digits` nibbles from the most significant down, so 0x1F with 4 digits gives
  // "001f".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Copies `s` to `out`, writing what `needsEscape` picks through `appendEscape`
// (which gets the sequence and its first byte); the runs between are copied whole.
template <class NeedsEscape, class AppendEscape>
void AppendEscaped(std::string& out, std::string_view s, NeedsEscape needsEscape, AppendEscape appendEscape) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (needsEscape(r)) {
      out.append(s.substr(plain, i - plain));
      appendEscape(out, r, static_cast<unsigned char>(s[i]));
      // An invalid sequence has size 1, so each bad byte is escaped on its own.
      plain = i + r.size;
    }
    i += r.size;
  }
  out.append(s.substr(plain));
}

// The backslash escapes Go and JSON share; false when `r` has none of them.
bool AppendShortEscape(std::string& out, char32_t r) {
  switch (r) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

void AppendGoEscape(std::string& out, Rune r, unsigned char first) {
  if (!r.valid) return AppendHex(out, "\\x", first, 2);
  if (AppendShortEscape(out, r.value)) return;
  // Go's own two, which JSON spells \u0007 and \u000b.
  switch (r.value) {
    case '\a': out += "\\a"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // DEL and the C0 controls without a letter form take two hex digits. Values up to U+FFFF take
  // four and the rest take eight, so U+E0001 gives \U000e0001.
  if (r.value < 0x20 || r.value == 0x7F) return AppendHex(out, "\\x", r.value, 2);
  if (r.value < 0x10000) return AppendHex(out, "\\u", r.value, 4);
  AppendHex(out, "\\U", r.value, 8);
}

void AppendJSONEscape(std::string& out, Rune r, unsigned char) {
  if (!r.valid) {
    out += "\\ufffd";
    return;
  }
  // Four digits suffice because the JSON selector only picks code points below U+10000.
  if (!AppendShortEscape(out, r.value)) AppendHex(out, "\\u", r.value, 4);
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1, true};
  // Leads 0x80 to 0xC1 get length 0: they are continuation bytes, or leads that could only start
  // an overlong two-byte form.
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (len == 0 || lead > 0xF4 || len > s.size()) return {};
  // Keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t r = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return {};
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms by the minimum value for each length. For example, "\xe0\x80\xaf"
  // decodes to 0x2F, which is below 0x800, so it is invalid.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, len, true};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting after `r`; only the range just before it can contain `r`.
  const auto* after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                       [](char32_t v, const Range& range) { return v < range.lo; });
  return after != std::begin(kPrintable) && r <= after[-1].hi;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(
      out, s,
      [](Rune r) { return !r.valid || r.value == '"' || r.value == '\\' || !IsPrint(r.value); },
      AppendGoEscape);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(
      out, s,
      [](Rune r) {
        return !r.valid || r.value < 0x20 || r.value == '"' || r.value == '\\' || r.value == '<' ||
               r.value == '>' || r.value == '&' || r.value == 0x2028 || r.value == 0x2029;
      },
      AppendJSONEscape);
  out += '"';
}

}  // namespace orvane::text
