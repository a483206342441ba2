/*
 * Tests the branch rule of String, and that Get returns the values set at build time.
 */
#include "internal/pkg/version/version.h"

#include <gtest/gtest.h>

namespace tarn::version {
namespace {

TEST(Version, StringAddsBranchOnlyOffMain) {
  struct Case {
    struct Version v;
    const char* want;
  } cases[] = {
      {{"", "1.8.3", "main", "59"}, "1.8.3+59"},
      {{"", "1.8.3", "feature-x", "7"}, "1.8.3-feature-x+7"},
      {{"", "2.0.0", "Main", "1"}, "2.0.0-Main+1"},
      {{"", "2.0.0", "", "1"}, "2.0.0-+1"},
  };
  // The branch check is an exact, case-sensitive match, so "Main" and an empty branch both get a
  // dash.
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want);
}

TEST(Version, GetCarriesTheBuildSettings) {
  struct Version v = Get();
  EXPECT_EQ(v.Version, "1.8.3");
  EXPECT_FALSE(v.Branch.empty());
  EXPECT_FALSE(v.BuildNumber.empty());
  ASSERT_EQ(v.GitHash.size(), 40u);
  // Forty lowercase hexadecimal digits only; uppercase digits would fail here.
  EXPECT_EQ(v.GitHash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tarn::version
