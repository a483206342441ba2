/*
 * Checks the phase status texts against exact strings, above all where pausingStatus rounds halves
 * up and changes units.
 */
#include "cmd/runtarn/phase_status.h"

#include <gtest/gtest.h>

namespace runtarn {
namespace {

using namespace std::chrono_literals;

TEST(PhaseStatus, PausesReadAsAnOperatorWouldSayThem) {
  struct Case {
    std::chrono::nanoseconds pause;
    int64_t failures;
    const char* text;
  };
  // The pairs straddle each edge: 4'499ms and 4'500ms for half-second rounding, 59'499ms and
  // 59'500ms for the switch to minutes, and 999'600us, which rounds up to a whole second and so
  // reads 1s, not 1000ms.
  const Case cases[] = {
      {4'500ms, 1, "pausing 5s after 1 failure"},
      {4'499ms, 1, "pausing 4s after 1 failure"},
      {40s, 3, "pausing 40s after 3 failures"},
      {59'499ms, 2, "pausing 59s after 2 failures"},
      {59'500ms, 2, "pausing 1min after 2 failures"},
      {572'300ms, 7, "pausing 9min 32s after 7 failures"},
      {10min, 100, "pausing 10min after 100 failures"},
      {1ms, 1, "pausing 1ms after 1 failure"},
      {999'600us, 1, "pausing 1s after 1 failure"},
      {0ns, 2, "pausing 0ms after 2 failures"},
  };
  for (const Case& c : cases) {
    // Labels a failing case by its expected text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pausingStatus(c.pause, c.failures), c.text);
  }
}

TEST(PhaseStatus, InstallingNamesTheVersionOnceKnown) {
  EXPECT_EQ(installingStatus(), "installing tarn");
  EXPECT_EQ(installingStatus("1.4.2"), "installing tarn 1.4.2");
  EXPECT_EQ(runningStatus("tarnsuper", 4711), "running tarnsuper (pid 4711)");
}

}  // namespace
}  // namespace runtarn
