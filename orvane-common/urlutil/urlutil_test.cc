#include "orvane-common/urlutil/urlutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace orvane::urlutil {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits "https://h/p?timestamp=N" into the part before the number and the number.
std::pair<std::string, int64_t> SplitTimestamp(const std::string& url) {
  const std::string key = "?timestamp=";
  size_t at = url.find(key);
  if (at == std::string::npos) return {url, -1};
  return {url.substr(0, at + key.size()), std::stoll(url.substr(at + key.size()))};
}

TEST(MakeUniqueURL, CarriesTheCurrentTimeInNanoseconds) {
  int64_t before = NowNs();
  std::string url = MakeUniqueURL("dev.example.org", "tarn/linux/amd64/current.json");
  int64_t after = NowNs();

  auto [prefix, ts] = SplitTimestamp(url);
  EXPECT_EQ(prefix, "https://dev.example.org/tarn/linux/amd64/current.json?timestamp=");
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(MakeUniqueURL, TwoCallsDifferOnlyInTheTimestamp) {
  std::string a = MakeUniqueURL("h", "/p");
  std::string b = MakeUniqueURL("h", "/p");
  EXPECT_EQ(SplitTimestamp(a).first, SplitTimestamp(b).first);
  EXPECT_LE(SplitTimestamp(a).second, SplitTimestamp(b).second);
}

TEST(MakeUniqueURL, KeepsAnExistingLeadingSlash) {
  EXPECT_EQ(SplitTimestamp(MakeUniqueURL("h:8443", "/a/b")).first, "https://h:8443/a/b?timestamp=");
}

TEST(EscapePath, EscapesWhatAPathCannotHold) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"tarn/linux/amd64/pkg 1.tar.gz", "tarn/linux/amd64/pkg%201.tar.gz"},
           {"100%.enc", "100%25.enc"},
           {"a?b#c", "a%3Fb%23c"},
           {"keep-_.~$&+,/:;=@", "keep-_.~$&+,/:;=@"},
           {"\xc3\xa9", "%C3%A9"},
           {"", ""},
       }) {
    EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvane::urlutil
