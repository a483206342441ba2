/*
 * Compares Uptime with the boot clock read just after it, and requires success, a positive value
 * and whole seconds.
 */
#include "internal/pkg/systeminfo/systeminfo.h"

#include <time.h>

#include <gtest/gtest.h>

namespace tarn::systeminfo {
namespace {

TEST(Uptime, MatchesTheBootClockInWholeSeconds) {
  auto up = Uptime();
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_GT(up->count(), 0);
  EXPECT_EQ(up->count() % 1'000'000'000, 0) << "the kernel reports whole seconds";

  timespec boot{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  auto diff = std::chrono::seconds(boot.tv_sec) - *up;
  // Allows one second below and two above, which covers truncation and the time that passes
  // between the two reads.
  EXPECT_GE(diff.count(), -1'000'000'000);
  EXPECT_LE(diff.count(), 2'000'000'000);
}

}  // namespace
}  // namespace tarn::systeminfo
