/*
 * Checks path cleaning, joining, DirName and BaseName on fixed inputs.
 */
#include "orvane-common/sys/sys.h"

#include <gtest/gtest.h>

namespace orvane::sys {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case { std::string_view in, want; };
  for (const Case& c : {Case{"", "."}, {"/", "/"}, {"a//b", "a/b"}, {"a/./b/", "a/b"}, {"a/../b", "b"},
                        {"../x", "../x"}, {"/../x", "/x"}, {"a/..", "."}, {"a/../../x", "../x"}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(JoinPath({"/", "var", "log", "tarn"}), "/var/log/tarn");
  // A later absolute element does not replace the earlier ones. Its leading slash merges into the
  // join, so the second path ends up nested under the first.
  EXPECT_EQ(JoinPath({"/opt/orvane/tarn", "/var/lib/tarn"}), "/opt/orvane/tarn/var/lib/tarn");
  EXPECT_EQ(DirName("/var/log/tarn/runtarn.log"), "/var/log/tarn");
  EXPECT_EQ(DirName("x"), ".");
  EXPECT_EQ(BaseName("/usr/sbin/runtarn"), "runtarn");
}

}  // namespace
}  // namespace orvane::sys
