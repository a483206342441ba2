/*
 * Checks jitter and Policy against bands. Zero stays zero, and no deviation is exact. Draws stay
 * inside their band and spread over it. Indexes past the end reuse the last entry. The default
 * pauses zero, an empty list throws, and concurrent draws from four threads stay in range.
 */
#include "orvane-common/backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int kDraws = 20000;

// Seven steps from 5 s to 10 min, each spread by 10%.
Policy restartLike() { return NewPolicy({5s, 10s, 30s, 1min, 3min, 6min, 10min}, 0.1); }

// Indexes 0 to 19 are 1 s, index 20 is 30 s, and 21 and beyond are 60 s.
Policy waitForNetworkLike() {
  std::vector<nanoseconds> d(20, 1s);
  d.push_back(30s);
  d.push_back(60s);
  return NewPolicy(d, 0.1);
}

// Every draw lies in [lo, hi), and the draws spread over the range instead of sticking
// to one value, which a broken random source would do.
void expectSpread(auto draw, nanoseconds lo, nanoseconds hi) {
  nanoseconds min = nanoseconds::max(), max = nanoseconds::min();
  for (int i = 0; i < kDraws; ++i) {
    nanoseconds got = draw();
    ASSERT_GE(got, lo);
    ASSERT_LT(got, hi);
    min = std::min(min, got);
    max = std::max(max, got);
  }
  auto width = hi - lo;
  // The extremes must reach the outer twentieths of the band; for 9 s to 11 s, that is below 9.1 s
  // and above 10.9 s.
  EXPECT_LT(min, lo + width / 20);
  EXPECT_GT(max, hi - width / 20);
}

TEST(Jitter, ZeroStaysZero) {
  for (double dev : {0.0, 0.1, 1.0}) EXPECT_EQ(jitter(0ns, dev), 0ns);
}

TEST(Jitter, StaysWithinDeviation) {
  expectSpread([] { return jitter(10s, 0.1); }, 9s, 11s);
  expectSpread([] { return jitter(1ns * 1000, 0.5); }, 500ns, 1500ns);
}

TEST(Jitter, WithoutDeviationIsExact) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(jitter(7s, 0), 7s);
}

TEST(Policy, IndexPastTheEndUsesLastEntry) {
  struct Case {
    const char* name;
    Policy policy;
    size_t index;
    nanoseconds lo, hi;
  };
  // Each band is the entry times 0.9 and 1.1; index 2 of the restart list is 30 s, which gives 27
  // s to 33 s.
  const Case cases[] = {
      {"restart first", restartLike(), 0, 4500ms, 5500ms},
      {"restart third", restartLike(), 2, 27s, 33s},
      {"restart last", restartLike(), 6, 9min, 11min},
      {"restart past end", restartLike(), 20, 9min, 11min},
      {"network first", waitForNetworkLike(), 0, 900ms, 1100ms},
      {"network twentieth", waitForNetworkLike(), 19, 900ms, 1100ms},
      {"network 30 s", waitForNetworkLike(), 20, 27s, 33s},
      {"network last", waitForNetworkLike(), 21, 54s, 66s},
      {"network past end", waitForNetworkLike(), 1000, 54s, 66s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSpread([&] { return c.policy.Duration(c.index); }, c.lo, c.hi);
  }
}

TEST(Policy, DefaultNeverPauses) {
  Policy p;
  ASSERT_EQ(p.durations().size(), 1u);
  // A zero duration returns before any draw, so every index of the default gives exactly 0.
  EXPECT_EQ(p.Duration(0), 0ns);
  EXPECT_EQ(p.Duration(5), 0ns);
}

TEST(Policy, EmptyListIsRejected) { EXPECT_THROW(NewPolicy({}, 0.1), std::invalid_argument); }

TEST(Policy, KeepsItsFields) {
  Policy p = restartLike();
  EXPECT_EQ(p.durations().size(), 7u);
  EXPECT_EQ(p.durations().back(), 10min);
  EXPECT_DOUBLE_EQ(p.deviation(), 0.1);
}

// Run under the thread sanitizer build to check the shared source is guarded.
TEST(Jitter, ConcurrentDrawsStayInRange) {
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bad, t] {
      for (int i = 0; i < 5000; ++i) {
        nanoseconds got = jitter(1s, 0.1);
        // Each thread counts into its own slot, so no counter is shared between threads.
        if (got < 900ms || got >= 1100ms) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace orvane::backoff
