#include "internal/pkg/archive/header_tap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tarn::archive {
namespace {

// A 512-byte header of `type` whose size field holds `size_field` as given.
std::string Block(char type, std::string size_field = "00000000000") {
  std::string h(512, '\0');
  h[0] = 'n';
  size_field.resize(12, '\0');
  std::copy(size_field.begin(), size_field.end(), h.begin() + 124);
  h[156] = type;
  return h;
}

std::string Octal(size_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011zo", v);
  return buf;
}

// A special header with a body of `n` bytes, padded to whole blocks.
std::string Special(char type, size_t n) { return Block(type, Octal(n)) + std::string((n + 511) / 512 * 512, 'b'); }

std::optional<unsigned char> TypeOf(const std::string& stream, size_t piece) {
  HeaderTap tap;
  tap.Expect(0);
  for (size_t i = 0; i < stream.size(); i += piece) {
    tap.Retire(0);
    tap.Fed(std::string_view(stream).substr(i, piece));
  }
  return tap.Type();
}

TEST(HeaderTap, FindsTheEntrysOwnHeaderBehindSpecialOnes) {
  std::string chain32;
  for (int i = 0; i < 31; ++i) chain32 += Special('x', 0);
  std::string body13 = std::string(512, 'r');
  struct Case {
    std::string label;
    std::string stream;
    std::optional<unsigned char> type;
  };
  const std::vector<Case> cases = {
      {"a plain header", Block('0'), '0'},
      {"a NUL type flag", Block('\0'), '\0'},
      {"extended and long-name headers", Special('g', 40) + Special('x', 700) + Special('L', 101) +
                                             Special('K', 1) + Block('7'), '7'},
      {"a base-256 size", Block('x', std::string("\x80\0\0\0\0\0\0\0\0\0\0\x0d", 12)) + body13 + Block('S'), 'S'},
      {"an octal size after blanks, up to the first other byte", Block('x', " \t15 junk!") + body13 + Block('1'),
       '1'},
      {"31 special headers", chain32 + Block('5'), '5'},
      {"32 special headers are more than libarchive follows", chain32 + Special('x', 0) + Block('5'), std::nullopt},
      {"a body over 1 MiB, which libarchive refuses", Special('x', (1 << 20) + 1) + Block('0'), std::nullopt},
      {"a negative base-256 size", Block('x', std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xf0", 12)) +
                                       Block('0'),
       std::nullopt},
      {"a negative octal size", Block('x', "-0000000020") + Block('0'), std::nullopt},
      {"the end-of-archive block", std::string(512, '\0'), std::nullopt},
      {"a cut header", Special('x', 3) + Block('0').substr(0, 511), std::nullopt},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{100}, c.stream.size()}) {
      SCOPED_TRACE(c.label + ", in pieces of " + std::to_string(piece));
      EXPECT_EQ(TypeOf(c.stream, piece), c.type);
    }
  }
}

TEST(HeaderTap, FollowsEachEntryFromWhereTheReaderStands) {
  // Two entries: an 'x' header and a '0' file of one block of data, then a '7'.
  std::string stream = Special('x', 10) + Block('0', Octal(512)) + std::string(512, 'd') + Block('7');
  HeaderTap tap;
  tap.Expect(0);
  tap.Fed(std::string_view(stream).substr(0, 1000));
  tap.Retire(700);
  tap.Fed(std::string_view(stream).substr(1000));
  EXPECT_EQ(tap.Type(), '0');
  // The reader has consumed the first entry; the second starts after its data.
  tap.Expect(2048);
  EXPECT_EQ(tap.Type(), '7');
  // Bytes the reader consumed are gone: an entry said to start there cannot be named.
  tap.Expect(0);
  EXPECT_EQ(tap.Type(), std::nullopt);
}

}  // namespace
}  // namespace tarn::archive
